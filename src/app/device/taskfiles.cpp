#include "app/device/taskfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <stdexcept>

namespace kb {

bool isPlainFileName(const QString &name) {
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringLiteral("/\\:*?\"<>|").contains(c))
            return false;
    }
    return true;
}

QCoro::Task<QString> writeTaskFileToDisk(QString folder, QString name, QString content) {
    // The name is built from a command id that comes from outside: it must not reach another folder.
    if (!isPlainFileName(name))
        throw std::runtime_error(
            QStringLiteral("task file name is not a plain file name: %1").arg(name).toStdString());
    const QString path = QDir(folder).filePath(name);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 || !file.commit())
        throw std::runtime_error(QStringLiteral("cannot write task file %1: %2")
                                     .arg(QDir::toNativeSeparators(path), file.errorString())
                                     .toStdString());
    co_return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QCoro::Task<> removeTaskFileFromDisk(QString path) {
    QFile::remove(path);
    co_return;
}

} // namespace kb

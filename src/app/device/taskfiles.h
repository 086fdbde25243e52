#pragma once

#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

namespace kb {

// True for a name that stays inside its folder: not empty, not "." or "..", no path separators, no drive
// colon, no characters that Windows forbids in names.
bool isPlainFileName(const QString &name);

// Writes `content` as UTF-8 to `name` in `folder`, replacing any file of that name, flushed to disk before
// it yields the file's absolute path. Throws std::runtime_error when the name is not a plain file name or
// the file cannot be written.
QCoro::Task<QString> writeTaskFileToDisk(QString folder, QString name, QString content);

// Deletes the file; a file that is already gone or cannot be deleted is left as it is.
QCoro::Task<> removeTaskFileFromDisk(QString path);

using TaskFileWriter = std::function<QCoro::Task<QString>(QString folder, QString name, QString content)>;
using TaskFileRemover = std::function<QCoro::Task<>(QString path)>;

} // namespace kb

#pragma once

#include <QDir>
#include <QFile>
#include <QString>

// Writes an executable shell script `name` with `body` into `folder` and yields its path.
inline QString writeScript(const QString &folder, const QString &name, const QByteArray &body) {
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

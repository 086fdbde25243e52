#pragma once

#include "scripts.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

// A stand-in `claude` put first on PATH. Each run records its working folder and arguments; what it
// prints and how it ends is the shell body a test sets.
class FakeClaude {
public:
    struct Run {
        QString folder;
        QStringList arguments;
    };

    FakeClaude() {
        QDir(_dir.path()).mkpath(QStringLiteral("bin"));
        QDir(_dir.path()).mkpath(QStringLiteral("runs"));
        _savedPath = qgetenv("PATH");
        qputenv("PATH", binFolder().toUtf8() + ':' + _savedPath);
        setBody("exit 0");
    }
    ~FakeClaude() { qputenv("PATH", _savedPath); }
    FakeClaude(const FakeClaude &) = delete;
    FakeClaude &operator=(const FakeClaude &) = delete;

    QString binFolder() const { return _dir.filePath(QStringLiteral("bin")); }

    void setBody(const QByteArray &body) {
        const QByteArray runs = _dir.filePath(QStringLiteral("runs")).toUtf8();
        writeScript(binFolder(), QStringLiteral("claude"),
                    "log='" + runs +
                        "'/$(date +%s%N)-$$\n"
                        "pwd > \"$log\"\n"
                        "printf '%s\\0' \"$@\" >> \"$log\"\n" +
                        body);
    }

    // The recorded runs, oldest first.
    QList<Run> runs() const {
        QList<Run> result;
        const QDir dir(_dir.filePath(QStringLiteral("runs")));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray data = file.readAll();
            const qsizetype lineEnd = data.indexOf('\n');
            Run run{QString::fromUtf8(data.left(lineEnd)), {}};
            QList<QByteArray> pieces = data.mid(lineEnd + 1).split('\0');
            pieces.removeLast(); // every argument ends in a NUL
            for (const QByteArray &piece : pieces)
                run.arguments << QString::fromUtf8(piece);
            result << run;
        }
        return result;
    }

    void clearRuns() {
        QDir dir(_dir.filePath(QStringLiteral("runs")));
        for (const QString &name : dir.entryList(QDir::Files))
            dir.remove(name);
    }

private:
    QTemporaryDir _dir;
    QByteArray _savedPath;
};

#include "worker/workerconfig.h"

#include <QFile>
#include <QHash>
#include <algorithm>

namespace kb::worker {

WorkerConfig WorkerConfig::load(const QString &rootDir) {
    QHash<QString, QString> fileValues;
    QFile file(rootDir + "/backend/config/local.env");
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            const qsizetype eq = line.indexOf('=');
            if (!line.startsWith('#') && eq > 0)
                fileValues.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
        }
    }
    auto get = [&](const char *name) {
        const QByteArray fromEnv = qgetenv(name);
        return fromEnv.isEmpty() ? fileValues.value(QString::fromLatin1(name)) : QString::fromUtf8(fromEnv);
    };
    auto number = [&](const char *name, int fallback, int lowest) {
        bool ok = false;
        const int value = get(name).toInt(&ok);
        return ok ? std::max(value, lowest) : fallback;
    };

    WorkerConfig config;
    config.conninfo = get("KB_WORKER_CONNINFO").toUtf8();
    config.step = std::chrono::milliseconds(number("KB_WORKER_STEP_MS", 3000, 0));
    config.lease = std::chrono::milliseconds(number("KB_WORKER_LEASE_MS", 30000, 200));
    config.checkEvery = std::chrono::milliseconds(number("KB_WORKER_CHECK_MS", 5000, 50));
    config.taskTimeoutSeconds = number("KB_WORKER_TASK_TIMEOUT_S", 900, 1);
    config.offlineAfterSeconds = number("KB_WORKER_OFFLINE_AFTER_S", 150, 1);
    return config;
}

} // namespace kb::worker

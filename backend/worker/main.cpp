// kb-worker: the local backend's research worker. Settings: backend/config/local.env and the environment
// (KB_WORKER_CONNINFO names the database connection as the role kb_research_worker).

#include "worker/researchworker.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/types.h>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} kb-worker: %{message}"));
    const QStringList args = app.arguments();
    QString root = QDir::currentPath();
    const qsizetype rootIndex = args.indexOf("--root");
    if (rootIndex > 0 && rootIndex + 1 < args.size())
        root = args[rootIndex + 1];
    const kb::worker::WorkerConfig config = kb::worker::WorkerConfig::load(QDir(root).absolutePath());
    if (config.conninfo.isEmpty()) {
        std::fprintf(stderr, "kb-worker: KB_WORKER_CONNINFO is not set\n");
        return 2;
    }

    std::signal(SIGPIPE, SIG_IGN);
    kb::worker::ResearchWorker worker(config);
    QString error;
    if (!worker.start(&error)) {
        std::fprintf(stderr, "kb-worker: %s\n", qPrintable(error));
        return 1;
    }
    const QString readyFile = qEnvironmentVariable("KB_WORKER_READY_FILE");
    if (!readyFile.isEmpty()) {
        QSaveFile ready(readyFile);
        if (ready.open(QIODevice::WriteOnly)) {
            ready.write(worker.workerId().toUtf8() + '\n');
            ready.commit();
        }
    }
    // A test that started this instance and died without stopping it must not leave the worker behind.
    const qint64 owner = qEnvironmentVariableIntValue("KB_OWNER_PID");
    QTimer ownerWatch;
    if (owner > 0) {
        QObject::connect(&ownerWatch, &QTimer::timeout, [owner] {
            if (::kill(pid_t(owner), 0) != 0 && errno == ESRCH)
                QCoreApplication::quit();
        });
        ownerWatch.start(1000);
    }
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    const int code = app.exec();
    worker.stop();
    return code;
}

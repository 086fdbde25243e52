// kb-gateway: the local backend's HTTP/WebSocket front over PostgreSQL. Settings come from the
// repository's config files and the environment (see backend/config/local.env).

#include "gateway/gateway.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <QTcpServer>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/types.h>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();

    // "kb-gateway free-port" prints a loopback port that is free now (for the start script).
    if (args.value(1) == "free-port") {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 1;
        std::printf("%u\n", unsigned(probe.serverPort()));
        return 0;
    }

    QString root = QDir::currentPath();
    const qsizetype rootIndex = args.indexOf("--root");
    if (rootIndex > 0 && rootIndex + 1 < args.size())
        root = args[rootIndex + 1];
    const kb::gateway::GatewayConfig config = kb::gateway::GatewayConfig::load(QDir(root).absolutePath());
    if (config.conninfo.isEmpty()) {
        std::fprintf(stderr, "kb-gateway: KB_PG_CONNINFO is not set\n");
        return 2;
    }

    std::signal(SIGPIPE, SIG_IGN);
    kb::gateway::Gateway gateway(config);
    QString error;
    if (!gateway.start(&error)) {
        std::fprintf(stderr, "kb-gateway: %s\n", qPrintable(error));
        return 1;
    }
    std::fprintf(stderr, "kb-gateway: listening on http://127.0.0.1:%u\n", unsigned(gateway.port()));
    if (!config.readyFile.isEmpty()) {
        QSaveFile ready(config.readyFile);
        if (ready.open(QIODevice::WriteOnly)) {
            ready.write(QByteArray::number(gateway.port()) + '\n');
            ready.commit();
        }
    }
    // A test that started this instance and died without stopping it (a crash, a time-out kill) must not
    // leave the gateway and its database behind: they end with their owner.
    const qint64 owner = qEnvironmentVariableIntValue("KB_OWNER_PID");
    QTimer ownerWatch;
    if (owner > 0) {
        QObject::connect(&ownerWatch, &QTimer::timeout, [owner] {
            if (::kill(pid_t(owner), 0) == 0 || errno != ESRCH)
                return;
            QFile postmaster(qEnvironmentVariable("KB_PG_DATA_DIR") + "/postmaster.pid");
            if (postmaster.open(QIODevice::ReadOnly)) {
                const pid_t database = pid_t(postmaster.readLine().trimmed().toLongLong());
                if (database > 0)
                    ::kill(database, SIGINT); // PostgreSQL's fast shutdown
            }
            QCoreApplication::quit();
        });
        ownerWatch.start(1000);
    }
    // SIGTERM ends the event loop so sockets close cleanly.
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    return app.exec();
}

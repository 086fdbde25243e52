// kb-gateway: the local backend's HTTP/WebSocket front over PostgreSQL. Settings come from the
// repository's config files and the environment (see backend/config/local.env).

#include "gateway/gateway.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <QTcpServer>
#include <csignal>
#include <cstdio>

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
    // SIGTERM ends the event loop so sockets close cleanly.
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    return app.exec();
}

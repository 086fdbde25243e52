// kb-gateway: the local backend's HTTP/WebSocket front over PostgreSQL. Settings come from the
// repository's config files and the environment (see backend/config/local.env).

#include "gateway/gateway.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT end the event loop. A signal handler may do next to nothing safely, so it only
// writes the signal's number into a socket pair; the loop reads it and quits in its own time.
int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool watchSignals(QObject *context) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char number = 0;
        if (::read(signalPipe[0], &number, 1) == 1)
            std::fprintf(stderr, "kb-gateway: stopping on signal %d\n", int(number));
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Every websocket and HTTP connection is a descriptor; the usual soft limit of 1,024 is below what the
// realtime limit allows, so the soft limit goes up to the hard one.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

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
    if (const QString problem = config.problem(); !problem.isEmpty()) {
        std::fprintf(stderr, "kb-gateway: %s\n", qPrintable(problem));
        return 2;
    }

    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    if (!watchSignals(&app)) {
        std::fprintf(stderr, "kb-gateway: cannot watch for signals\n");
        return 1;
    }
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
    const int status = app.exec();
    std::fprintf(stderr, "kb-gateway: stopped\n");
    return status;
}

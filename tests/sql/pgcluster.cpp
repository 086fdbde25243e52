#include "pgcluster.h"

#include <QDir>
#include <QProcess>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kb::test {

namespace {
bool runningAsRoot() {
    return ::geteuid() == 0;
}

// Waits for the end of its standard input, which comes when the owner closes the pipe or dies; then
// stops the server named in the cluster's pid file (immediate shutdown) and removes the folder ($1).
constexpr const char *watchScript = R"sh(
while read -r _; do :; done
pidfile="$1/data/postmaster.pid"
if [ -f "$pidfile" ]; then
    pid=$(head -n 1 "$pidfile")
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ]; then
        kill -QUIT "$pid"
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    fi
fi
rm -rf "$1"
)sh";
} // namespace

PgCluster::PgCluster() : _dir(QDir::tempPath() + "/kb-sql-XXXXXX") {}

PgCluster::~PgCluster() {
    stop();
    _dir.remove();
    if (_ownerWatch >= 0)
        ::close(_ownerWatch); // the watcher finds nothing left to do
}

bool PgCluster::startOwnerWatch() {
    const QByteArray folder = _dir.path().toLocal8Bit();
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return false;
    // Only async-signal-safe calls between fork and exec. The watcher runs in a session of its own and is
    // handed to init by a second fork, so that killing this process, its group or its process tree
    // (as CTest does on a time-out) does not reach it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(pipeEnds[0], STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO); // never hold the test's output open
        ::dup2(devNull, STDERR_FILENO);
        ::execl("/bin/sh", "sh", "-c", watchScript, "kb-pg-owner-watch", folder.constData(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[0]);
    if (child < 0) {
        ::close(pipeEnds[1]);
        return false;
    }
    ::waitpid(child, nullptr, 0);
    _ownerWatch = pipeEnds[1];
    return true;
}

bool PgCluster::start() {
    if (!_dir.isValid()) {
        _error = "cannot create a temporary folder";
        return false;
    }
    if (runningAsRoot()) {
        const passwd *pg = ::getpwnam("postgres");
        if (!pg || ::chown(_dir.path().toLocal8Bit().constData(), pg->pw_uid, pg->pw_gid) != 0) {
            _error = "cannot hand the data folder to the postgres user";
            return false;
        }
    }
    if (!startOwnerWatch()) {
        _error = "cannot start the watcher that stops the cluster with this process";
        return false;
    }
    const QString data = _dir.path() + "/data";
    if (!run("initdb",
             {"-D", data, "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"}))
        return false;
    // No TCP listener at all: the socket lives in the private folder.
    const QString options =
        QString("-c listen_addresses='' -k %1 -c fsync=off -c full_page_writes=off").arg(_dir.path());
    if (!run("pg_ctl",
             {"-D", data, "-o", options, "-l", _dir.path() + "/postgres.log", "-w", "-t", "60", "start"}))
        return false;
    _started = true;
    return true;
}

QByteArray PgCluster::conninfo() const {
    return QString("host=%1 user=postgres dbname=postgres").arg(_dir.path()).toUtf8();
}

bool PgCluster::run(const QString &tool, const QStringList &args) {
    const QString program = QStringLiteral(KB_PG_BINDIR) + "/" + tool;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (runningAsRoot())
        process.start("runuser", QStringList{"-u", "postgres", "--", program} + args);
    else
        process.start(program, args);
    if (!process.waitForFinished(90000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        _error = tool + " failed: " + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

void PgCluster::stop() {
    if (!_started)
        return;
    _started = false;
    // pg_ctl signals the postmaster named in its own pid file.
    run("pg_ctl", {"-D", _dir.path() + "/data", "-m", "immediate", "-w", "stop"});
}

} // namespace kb::test

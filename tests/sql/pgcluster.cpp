#include "pgcluster.h"

#include <QDir>
#include <QProcess>
#include <pwd.h>
#include <unistd.h>

namespace kb::test {

namespace {
bool runningAsRoot() {
    return ::geteuid() == 0;
}
} // namespace

PgCluster::PgCluster() : _dir(QDir::tempPath() + "/kb-sql-XXXXXX") {}

PgCluster::~PgCluster() {
    stop();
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

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kb::test {

// A throw-away PostgreSQL cluster in a temporary folder, reachable only through a Unix socket in that
// folder. PostgreSQL refuses to run as root, so under root it runs as the `postgres` system user.
// The cluster ends with this process: also when it dies without running the destructor (a crash, a
// time-out kill), a watcher outside the process stops the server and removes the folder.
class PgCluster {
public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // initdb and start; false with a reason in error() when either fails.
    bool start();
    QString error() const { return _error; }
    // libpq connection string for the superuser on database postgres.
    QByteArray conninfo() const;

private:
    bool run(const QString &tool, const QStringList &args);
    bool startOwnerWatch();
    void stop();

    QTemporaryDir _dir;
    int _ownerWatch = -1; // the write end of the watcher's pipe
    bool _started = false;
    QString _error;
};

} // namespace kb::test

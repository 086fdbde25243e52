#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kb::test {

// A throw-away PostgreSQL cluster in a temporary folder, reachable only through a Unix socket in that
// folder. PostgreSQL refuses to run as root, so under root it runs as the `postgres` system user.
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
    void stop();

    QTemporaryDir _dir;
    bool _started = false;
    QString _error;
};

} // namespace kb::test

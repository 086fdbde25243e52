#pragma once

// A thin RAII layer over libpq. Every statement carries its values as bound parameters; the SQL text
// is only ever built from fixed fragments and identifiers checked against the catalog.

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

struct pg_conn;
struct pg_result;

namespace kb::gateway {

using PgParam = std::optional<QByteArray>; // nullopt is SQL NULL
using PgParams = QList<PgParam>;

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result *result);
    static PgResult failure(QByteArray message);

    bool ok() const;
    int rows() const;
    int columns() const;
    bool isNull(int row, int column) const;
    QByteArray value(int row, int column) const;
    QString text(int row, int column) const { return QString::fromUtf8(value(row, column)); }

    // Error fields of a failed statement (empty when it succeeded).
    QByteArray sqlState() const;
    QByteArray message() const;
    QByteArray detail() const;
    QByteArray hint() const;

private:
    std::shared_ptr<pg_result> _result;
    QByteArray _connectionError; // set when there was no result at all
    friend class PgConnection;
};

class PgConnection {
public:
    explicit PgConnection(QByteArray conninfo);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Connects, or reconnects a broken connection. Returns whether the connection is usable.
    bool ensureConnected();
    bool isConnected() const;
    QByteArray errorMessage() const;

    PgResult exec(const char *sql, const PgParams &params = {});
    // For a statement that may safely run twice (a read, BEGIN): a connection lost since its last use
    // (a database restart) is reopened and the statement sent once more.
    PgResult execReopening(const char *sql, const PgParams &params = {});
    // Sends the statements together and reads their results: one round trip. Without BEGIN among them
    // they run as one implicit transaction, committed at the end unless one fails.
    QList<PgResult> pipeline(const QList<std::pair<const char *, PgParams>> &statements);
    // Runs a script of several statements (schema files); no parameters.
    PgResult execScript(const QByteArray &sql);

    pg_conn *handle() const { return _conn; }
    void close();

private:
    QByteArray _conninfo;
    pg_conn *_conn = nullptr;
};

// Runs body inside BEGIN/COMMIT; rolls back when it returns false or a statement fails.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection &connection);
    ~PgTransaction();
    bool begun() const { return _begun; }
    PgResult commit();

private:
    PgConnection &_connection;
    bool _begun = false;
    bool _done = false;
};

} // namespace kb::gateway

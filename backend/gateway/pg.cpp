#include "gateway/pg.h"

#include <libpq-fe.h>
#include <vector>

namespace kb::gateway {

PgResult::PgResult(pg_result *result) : _result(result, PQclear) {}

PgResult PgResult::failure(QByteArray message) {
    PgResult result;
    result._connectionError = std::move(message);
    return result;
}

bool PgResult::ok() const {
    if (!_result)
        return false;
    const ExecStatusType status = PQresultStatus(_result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int PgResult::rows() const {
    return _result ? PQntuples(_result.get()) : 0;
}

int PgResult::columns() const {
    return _result ? PQnfields(_result.get()) : 0;
}

bool PgResult::isNull(int row, int column) const {
    return !_result || PQgetisnull(_result.get(), row, column);
}

QByteArray PgResult::value(int row, int column) const {
    if (!_result)
        return {};
    return QByteArray(PQgetvalue(_result.get(), row, column), PQgetlength(_result.get(), row, column));
}

static QByteArray field(const std::shared_ptr<pg_result> &result, int code) {
    if (!result)
        return {};
    const char *text = PQresultErrorField(result.get(), code);
    return text ? QByteArray(text) : QByteArray();
}

QByteArray PgResult::sqlState() const {
    const QByteArray state = field(_result, PG_DIAG_SQLSTATE);
    if (state.isEmpty() && !ok())
        return "08006"; // no answer from the server: the connection failed
    return state;
}

QByteArray PgResult::message() const {
    if (!_result)
        return _connectionError.isEmpty() ? QByteArray("no connection to the database") : _connectionError;
    const QByteArray primary = field(_result, PG_DIAG_MESSAGE_PRIMARY);
    return primary.isEmpty() ? QByteArray(PQresultErrorMessage(_result.get())).trimmed() : primary;
}

QByteArray PgResult::detail() const {
    return field(_result, PG_DIAG_MESSAGE_DETAIL);
}

QByteArray PgResult::hint() const {
    return field(_result, PG_DIAG_MESSAGE_HINT);
}

PgConnection::PgConnection(QByteArray conninfo) : _conninfo(std::move(conninfo)) {}

PgConnection::~PgConnection() {
    close();
}

void PgConnection::close() {
    if (_conn)
        PQfinish(_conn);
    _conn = nullptr;
}

bool PgConnection::isConnected() const {
    return _conn && PQstatus(_conn) == CONNECTION_OK;
}

bool PgConnection::ensureConnected() {
    if (isConnected())
        return true;
    close();
    _conn = PQconnectdb(_conninfo.constData());
    if (PQstatus(_conn) != CONNECTION_OK)
        return false;
    PQsetClientEncoding(_conn, "UTF8");
    // Server notices (IF NOT EXISTS skips and the like) are not errors; keep them out of the log.
    PQsetNoticeProcessor(
        _conn, [](void *, const char *) {}, nullptr);
    return true;
}

QByteArray PgConnection::errorMessage() const {
    return _conn ? QByteArray(PQerrorMessage(_conn)).trimmed() : QByteArray("not connected");
}

PgResult PgConnection::exec(const char *sql, const PgParams &params) {
    if (!ensureConnected()) {
        PgResult failed;
        failed._connectionError = errorMessage();
        return failed;
    }
    std::vector<const char *> values(size_t(params.size()));
    std::vector<int> lengths(size_t(params.size()));
    for (qsizetype i = 0; i < params.size(); ++i) {
        values[size_t(i)] = params[i] ? params[i]->constData() : nullptr;
        lengths[size_t(i)] = params[i] ? int(params[i]->size()) : 0;
    }
    PgResult result(
        PQexecParams(_conn, sql, int(params.size()), nullptr, values.data(), lengths.data(), nullptr, 0));
    if (!result.ok() && PQstatus(_conn) != CONNECTION_OK)
        result._connectionError = errorMessage();
    return result;
}

PgResult PgConnection::execReopening(const char *sql, const PgParams &params) {
    PgResult result = exec(sql, params);
    if (result.ok())
        return result;
    // A restart ends the server's side of every connection with 57P01 (57P02 after a crash); libpq may
    // hand that error over before it has seen the connection close, so the error counts as well as the
    // connection's state.
    const QByteArray state = result.sqlState();
    const bool lost =
        !isConnected() || state.startsWith("08") || state == "57P01" || state == "57P02" || state == "57P03";
    if (!lost)
        return result;
    close();
    return exec(sql, params);
}

QList<PgResult> PgConnection::pipeline(const QList<std::pair<const char *, PgParams>> &statements) {
    QList<PgResult> results;
    auto failAll = [&](const QByteArray &message) {
        while (results.size() < statements.size())
            results.append(PgResult::failure(message));
        return results;
    };
    if (!ensureConnected())
        return failAll(errorMessage());
    if (!PQenterPipelineMode(_conn))
        return failAll("cannot enter pipeline mode");
    bool sent = true;
    for (const auto &[sql, params] : statements) {
        std::vector<const char *> values(size_t(params.size()));
        std::vector<int> lengths(size_t(params.size()));
        for (qsizetype i = 0; i < params.size(); ++i) {
            values[size_t(i)] = params[i] ? params[i]->constData() : nullptr;
            lengths[size_t(i)] = params[i] ? int(params[i]->size()) : 0;
        }
        sent = sent && PQsendQueryParams(_conn, sql, int(params.size()), nullptr, values.data(),
                                         lengths.data(), nullptr, 0);
    }
    sent = sent && PQpipelineSync(_conn);
    for (qsizetype i = 0; sent && i < statements.size(); ++i) {
        PGresult *result = PQgetResult(_conn);
        if (!result) {
            sent = false;
            break;
        }
        results.append(PgResult(result));
        // Each statement's results end with a null.
        while (PGresult *extra = PQgetResult(_conn))
            PQclear(extra);
    }
    if (sent) {
        PGresult *sync = PQgetResult(_conn);
        sent = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
    }
    if (!sent || !PQexitPipelineMode(_conn)) {
        // The protocol state is unknown: start over with a fresh connection next time.
        const QByteArray message = errorMessage();
        close();
        return failAll(message.isEmpty() ? QByteArray("connection lost") : message);
    }
    return results;
}

PgResult PgConnection::execScript(const QByteArray &sql) {
    if (!ensureConnected()) {
        PgResult failed;
        failed._connectionError = errorMessage();
        return failed;
    }
    return PgResult(PQexec(_conn, sql.constData()));
}

PgTransaction::PgTransaction(PgConnection &connection) : _connection(connection) {
    _begun = _connection.execReopening("BEGIN").ok();
}

PgTransaction::~PgTransaction() {
    if (_begun && !_done)
        _connection.exec("ROLLBACK");
}

PgResult PgTransaction::commit() {
    _done = true;
    if (!_begun)
        return PgResult::failure("no transaction");
    return _connection.exec("COMMIT");
}

} // namespace kb::gateway

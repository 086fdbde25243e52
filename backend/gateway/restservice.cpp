#include "gateway/restservice.h"

#include "gateway/caller.h"
#include "gateway/pg.h"

namespace kb::gateway {
namespace {

// The hosted service caps every read at this many rows.
constexpr qint64 maxRows = 1000;
const QByteArray objectMediaType = "application/vnd.pgrst.object+json";

struct Prefer {
    bool representation = false;
    bool missingDefault = false; // keys a row lacks take the column default instead of null
};

Prefer parsePrefer(const HttpRequest &request) {
    Prefer prefer;
    for (const QByteArray &token : request.header("prefer").split(',')) {
        if (token.trimmed() == "return=representation")
            prefer.representation = true;
        else if (token.trimmed() == "missing=default")
            prefer.missingDefault = true;
    }
    return prefer;
}

HttpResponse singularError(qint64 rows) {
    RestError error;
    error.status = 406;
    error.code = "PGRST116";
    error.message = QStringLiteral("Cannot coerce the result to a single JSON object");
    error.details = QStringLiteral("The result contains %1 rows").arg(rows).toStdString();
    return restError(error);
}

HttpResponse rowsResponse(int status, const QByteArray &jsonArray, qint64 rows, bool single) {
    if (single) {
        // json_agg of exactly one row: "[<object>]"
        const qsizetype open = jsonArray.indexOf('[');
        const qsizetype close = jsonArray.lastIndexOf(']');
        HttpResponse response =
            HttpResponse::json(status, jsonArray.mid(open + 1, close - open - 1).trimmed());
        response.setHeader("Content-Type", objectMediaType + "; charset=utf-8");
        return response;
    }
    Q_UNUSED(rows);
    return HttpResponse::json(status, jsonArray);
}

std::optional<RestError> invalidBody(const QString &message) {
    RestError error;
    error.code = "PGRST102";
    error.message = message;
    return error;
}

// Columns named by ?columns="a","b" (postgrest-js sends it with arrays) or else every key of the rows.
std::optional<RestError> bodyColumns(const HttpRequest &request, const Json &rows, const TableInfo &table,
                                     QStringList *columns) {
    const QString named = queryValue(request.query, "columns");
    if (!named.isEmpty()) {
        for (QString column : named.split(',')) {
            column = column.trimmed();
            if (column.startsWith('"') && column.endsWith('"') && column.size() >= 2)
                column = column.mid(1, column.size() - 2);
            columns->append(column);
        }
    } else {
        for (const Json &row : rows) {
            for (auto it = row.begin(); it != row.end(); ++it) {
                const QString key = toQString(it.key());
                if (!columns->contains(key))
                    columns->append(key);
            }
        }
    }
    for (const QString &column : *columns) {
        if (!table.hasColumn(column)) {
            RestError error;
            error.code = "PGRST204";
            error.message = QStringLiteral("Could not find the '%1' column of '%2' in the schema cache")
                                .arg(column, table.name);
            return error;
        }
    }
    return std::nullopt;
}

} // namespace

HttpResponse restError(const RestError &error) {
    Json body;
    body["code"] = error.code.toStdString();
    body["details"] = error.details;
    body["hint"] = error.hint;
    body["message"] = error.message.toStdString();
    HttpResponse response = HttpResponse::json(error.status, toJsonBytes(body));
    response.setHeader("Proxy-Status", "PostgREST; error=" + error.code);
    return response;
}

HttpResponse databaseError(const PgResult &result, bool authenticated) {
    RestError error;
    error.code = result.sqlState();
    error.message = QString::fromUtf8(result.message());
    if (!result.detail().isEmpty())
        error.details = result.detail().toStdString();
    if (!result.hint().isEmpty())
        error.hint = result.hint().toStdString();
    const QByteArray &code = error.code;
    if (code == "23505" || code == "23503")
        error.status = 409;
    else if (code == "42501")
        error.status = authenticated ? 403 : 401;
    else if (code == "42P01" || code == "42883")
        error.status = 404;
    else if (code.startsWith("22") || code.startsWith("23") || code.startsWith("42") || code == "P0001")
        error.status = 400;
    else if (code.startsWith("08") || code.startsWith("53") || code.startsWith("57P"))
        error.status = 503;
    else
        error.status = 500;
    if (error.status >= 500)
        qWarning("rest: database error %s: %s", code.constData(), result.message().constData());
    return restError(error);
}

HttpResponse RestService::handle(const HttpRequest &request, const QString &tableName) {
    if (auto refusal = checkApiKey(request, _config.apiKey))
        return *refusal;
    CallerCheck check =
        callerFromToken(bearerToken(request), _config.apiKey, _config.jwtSecret, nowSeconds());
    checkSession(check, _sessions, _db);
    if (!check.caller) {
        RestError error;
        error.status = 401;
        error.code = "PGRST301";
        switch (check.problem) {
        case CallerCheck::expired:
            error.code = "PGRST303";
            error.message = QStringLiteral("JWT expired");
            break;
        case CallerCheck::roleRefused:
            error.message = QStringLiteral("JWT role is not allowed");
            break;
        case CallerCheck::badSignature:
            error.message = QStringLiteral("JWT cryptographic operation failed");
            break;
        case CallerCheck::wrongAudience:
            error.code = "PGRST303";
            error.message = QStringLiteral("JWT not in audience");
            break;
        case CallerCheck::sessionEnded:
            error.code = "PGRST303";
            error.message = QStringLiteral("Session from session_id claim in JWT does not exist");
            break;
        case CallerCheck::lookupFailed:
            error.status = 503;
            error.code = "PGRST000";
            error.message = QStringLiteral("Could not look up the session of the JWT");
            return restError(error);
        default:
            error.message = QStringLiteral("JWT could not be decoded");
            break;
        }
        HttpResponse response = restError(error);
        response.setHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" +
                                                   error.message.toUtf8() + "\"");
        return response;
    }
    const Caller &caller = *check.caller;

    const bool write = request.method != "GET" && request.method != "HEAD";
    const QByteArray profile = request.header(write ? "content-profile" : "accept-profile");
    if (!profile.isEmpty() && profile != "public") {
        RestError error;
        error.status = 406;
        error.code = "PGRST106";
        error.message = QStringLiteral("The schema must be one of the following: public");
        return restError(error);
    }
    const std::shared_ptr<const TableInfo> table = _catalog.table(tableName);
    if (!table) {
        RestError error;
        error.status = 404;
        error.code = "PGRST205";
        error.message =
            QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(tableName);
        return restError(error);
    }
    const bool single = request.header("accept").contains(objectMediaType);
    if (request.method == "GET" || request.method == "HEAD")
        return read(request, caller, *table, single);
    if (request.method == "POST")
        return insert(request, caller, *table, single);
    if (request.method == "PATCH")
        return update(request, caller, *table, single);
    if (request.method == "DELETE")
        return remove(request, caller, *table, single);
    RestError error;
    error.status = 405;
    error.code = "PGRST117";
    error.message = QStringLiteral("Unsupported HTTP method: %1").arg(QString::fromLatin1(request.method));
    return restError(error);
}

HttpResponse RestService::read(const HttpRequest &request, const Caller &caller, const TableInfo &table,
                               bool single) {
    QByteArray select;
    if (auto error = buildSelect(queryValue(request.query, "select"), table, &select))
        return restError(*error);
    SqlBuilder builder;
    if (auto error = buildWhere(request.query, table, builder))
        return restError(*error);
    QByteArray order;
    if (auto error = buildOrder(queryValue(request.query, "order"), table, &order))
        return restError(*error);
    bool ok = true;
    qint64 limit = maxRows;
    if (hasQueryItem(request.query, "limit")) {
        limit = queryValue(request.query, "limit").toLongLong(&ok);
        if (!ok || limit < 0)
            return restError({400, "PGRST100", QStringLiteral("\"failed to parse limit parameter\"")});
        limit = std::min(limit, maxRows);
    }
    qint64 offset = 0;
    if (hasQueryItem(request.query, "offset")) {
        offset = queryValue(request.query, "offset").toLongLong(&ok);
        if (!ok || offset < 0)
            return restError({400, "PGRST100", QStringLiteral("\"failed to parse offset parameter\"")});
    }
    const QByteArray sql = "SELECT count(*), coalesce(json_agg(_r), '[]')::text FROM (SELECT " + select +
                           " FROM public." + quoteIdent(table.name) + " AS _t" + builder.sql + order +
                           " LIMIT " + QByteArray::number(limit) + " OFFSET " + QByteArray::number(offset) +
                           ") _r";
    const PgResult result = runAs(_db, caller, sql.constData(), builder.params);
    if (!result.ok())
        return databaseError(result, caller.role == "authenticated");
    const qint64 rows = result.value(0, 0).toLongLong();
    if (single && rows != 1)
        return singularError(rows);
    HttpResponse response = rowsResponse(200, result.value(0, 1), rows, single);
    response.setHeader("Content-Range", rows == 0 ? QByteArray("*/*")
                                                  : QByteArray::number(offset) + '-' +
                                                        QByteArray::number(offset + rows - 1) + "/*");
    return response;
}

HttpResponse RestService::write(const Caller &caller, const QByteArray &statement, const PgParams &params,
                                const QByteArray &returning, bool representation, bool single,
                                int successStatus, int minimalStatus) {
    if (!representation) {
        // No RETURNING: a row the caller may write but not read back is not an error.
        const PgResult result = runAs(_db, caller, statement.constData(), params);
        if (!result.ok())
            return databaseError(result, caller.role == "authenticated");
        return HttpResponse::empty(minimalStatus);
    }
    const QByteArray sql = "WITH _w AS (" + statement + " RETURNING " + returning +
                           ") SELECT count(*), coalesce(json_agg(_w), '[]')::text FROM _w";
    // A singular answer that cannot be given undoes the write, as the hosted service does.
    const PgResult result = runAs(_db, caller, sql.constData(), params, [single](const PgResult &r) {
        return !single || r.value(0, 0).toLongLong() == 1;
    });
    if (!result.ok())
        return databaseError(result, caller.role == "authenticated");
    const qint64 rows = result.value(0, 0).toLongLong();
    if (single && rows != 1)
        return singularError(rows);
    return rowsResponse(successStatus, result.value(0, 1), rows, single);
}

HttpResponse RestService::insert(const HttpRequest &request, const Caller &caller, const TableInfo &table,
                                 bool single) {
    Json rows;
    try {
        rows = parseJson(request.body);
    } catch (const std::exception &) {
        return restError(*invalidBody(QStringLiteral("Empty or invalid json")));
    }
    QByteArray rowsText = request.body;
    if (rows.is_object()) {
        rows = Json::array({rows});
        rowsText = '[' + request.body + ']';
    }
    if (!rows.is_array() || rows.empty())
        return restError(*invalidBody(QStringLiteral("Empty or invalid json")));
    for (const Json &row : rows) {
        if (!row.is_object())
            return restError(*invalidBody(QStringLiteral("All object keys must match")));
    }
    QStringList columns;
    if (auto error = bodyColumns(request, rows, table, &columns))
        return restError(*error);
    QByteArray returning;
    if (auto error = buildSelect(queryValue(request.query, "select"), table, &returning))
        return restError(*error);

    const QByteArray target = "public." + quoteIdent(table.name);
    QByteArray statement;
    if (columns.isEmpty()) {
        if (rows.size() != 1)
            return restError(
                *invalidBody(QStringLiteral("Rows without columns can only be inserted one at a time")));
        statement = "INSERT INTO " + target + " AS _t DEFAULT VALUES";
        return write(caller, statement, {}, returning, parsePrefer(request).representation, single, 201, 201);
    }
    QByteArrayList quoted;
    for (const QString &column : columns)
        quoted.append(quoteIdent(column));
    const QByteArray list = quoted.join(", ");
    const Prefer prefer = parsePrefer(request);
    if (!prefer.missingDefault) {
        statement = "INSERT INTO " + target + " AS _t (" + list + ") SELECT " + list +
                    " FROM json_populate_recordset(NULL::" + target + ", $1::json)";
        return write(caller, statement, {rowsText}, returning, prefer.representation, single, 201, 201);
    }
    // Per row and column: the row's value when it has the key, else the column's default (the default
    // expressions come from the catalog, never from the request).
    SqlBuilder builder;
    builder.params.append(rowsText);
    QByteArrayList values;
    for (const QString &column : columns) {
        const QByteArray fallback = table.defaults.value(column, "NULL");
        values.append("CASE WHEN _r.j::jsonb ? " + builder.bind(column) + " THEN _p." + quoteIdent(column) +
                      " ELSE " + fallback + " END");
    }
    statement = "INSERT INTO " + target + " AS _t (" + list + ") SELECT " + values.join(", ") +
                " FROM json_array_elements($1::json) WITH ORDINALITY AS _r(j, n),"
                " LATERAL json_populate_record(NULL::" +
                target + ", _r.j) AS _p ORDER BY _r.n";
    return write(caller, statement, builder.params, returning, prefer.representation, single, 201, 201);
}

HttpResponse RestService::update(const HttpRequest &request, const Caller &caller, const TableInfo &table,
                                 bool single) {
    Json row;
    try {
        row = parseJson(request.body);
    } catch (const std::exception &) {
        return restError(*invalidBody(QStringLiteral("Empty or invalid json")));
    }
    if (!row.is_object())
        return restError(*invalidBody(QStringLiteral("Empty or invalid json")));
    QStringList columns;
    if (auto error = bodyColumns(request, Json::array({row}), table, &columns))
        return restError(*error);
    QByteArray returning;
    if (auto error = buildSelect(queryValue(request.query, "select"), table, &returning))
        return restError(*error);
    SqlBuilder builder;
    builder.params.append(request.body); // $1
    if (auto error = buildWhere(request.query, table, builder))
        return restError(*error);
    const bool representation = parsePrefer(request).representation;
    if (columns.isEmpty()) {
        // Nothing to change: answer as if the matching rows had been written unchanged.
        if (!representation)
            return HttpResponse::empty(204);
        return read(request, caller, table, single);
    }
    const QByteArray target = "public." + quoteIdent(table.name);
    QByteArrayList assignments;
    for (const QString &column : columns)
        assignments.append(quoteIdent(column) + " = _src." + quoteIdent(column));
    const QByteArray statement = "UPDATE " + target + " AS _t SET " + assignments.join(", ") +
                                 " FROM json_populate_record(NULL::" + target + ", $1::json) AS _src" +
                                 builder.sql;
    return write(caller, statement, builder.params, returning, representation, single, 200, 204);
}

HttpResponse RestService::remove(const HttpRequest &request, const Caller &caller, const TableInfo &table,
                                 bool single) {
    QByteArray returning;
    if (auto error = buildSelect(queryValue(request.query, "select"), table, &returning))
        return restError(*error);
    SqlBuilder builder;
    if (auto error = buildWhere(request.query, table, builder))
        return restError(*error);
    const QByteArray statement = "DELETE FROM public." + quoteIdent(table.name) + " AS _t" + builder.sql;
    return write(caller, statement, builder.params, returning, parsePrefer(request).representation, single,
                 200, 204);
}

} // namespace kb::gateway

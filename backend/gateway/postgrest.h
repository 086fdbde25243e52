#pragma once

// Turns the PostgREST query grammar the clients use into SQL fragments. Values always become bound
// parameters; column names are accepted only when the table has them; operators come from a fixed list.

#include "gateway/catalog.h"
#include "gateway/http.h"
#include "gateway/pg.h"

#include "json/json.h"
#include <optional>

namespace kb::gateway {

struct RestError {
    int status = 400;
    QByteArray code;
    QString message;
    Json details = nullptr;
    Json hint = nullptr;
};

// Collects SQL text and its parameters.
struct SqlBuilder {
    QByteArray sql;
    PgParams params;
    QByteArray bind(const QString &value) {
        params.append(value.toUtf8());
        return '$' + QByteArray::number(params.size());
    }
};

// Elements of an in.(…) list: comma-separated, double quotes around a value with reserved characters,
// and inside quotes \" and \\ for a quote and a backslash.
std::optional<QStringList> parseInList(const QString &text);

// "*" or "a,b,alias:c" -> the select list over alias _t.
std::optional<RestError> buildSelect(const QString &select, const TableInfo &table, QByteArray *out);
// col=[not.]op.value -> a condition on _t.col, appended with AND.
std::optional<RestError> buildFilter(const QString &column, const QString &expression, const TableInfo &table,
                                     SqlBuilder &builder);
// "a.desc.nullslast,b" -> "ORDER BY …"
std::optional<RestError> buildOrder(const QString &order, const TableInfo &table, QByteArray *out);

// The WHERE clause from every query item that is not a reserved parameter. Empty when there is none.
std::optional<RestError> buildWhere(const QueryItems &query, const TableInfo &table, SqlBuilder &builder);

RestError unknownColumn(const TableInfo &table, const QString &column);

} // namespace kb::gateway

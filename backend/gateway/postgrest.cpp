#include "gateway/postgrest.h"

#include <QSet>

namespace kb::gateway {
namespace {

RestError parseError(const QString &message, const QString &details = {}) {
    RestError error;
    error.code = "PGRST100";
    error.message = message;
    if (!details.isEmpty())
        error.details = details.toStdString();
    return error;
}

const QSet<QString> &reservedParameters() {
    static const QSet<QString> names{"select",  "order",       "limit", "offset",
                                     "columns", "on_conflict", "apikey"};
    return names;
}

QByteArray comparison(const QString &op) {
    if (op == "eq")
        return " = ";
    if (op == "neq")
        return " <> ";
    if (op == "gt")
        return " > ";
    if (op == "gte")
        return " >= ";
    if (op == "lt")
        return " < ";
    if (op == "lte")
        return " <= ";
    if (op == "like")
        return " LIKE ";
    if (op == "ilike")
        return " ILIKE ";
    return {};
}

} // namespace

RestError unknownColumn(const TableInfo &table, const QString &column) {
    RestError error;
    error.code = "42703";
    error.message = QStringLiteral("column %1.%2 does not exist").arg(table.name, column);
    return error;
}

std::optional<QStringList> parseInList(const QString &text) {
    if (text.size() < 2 || !text.startsWith('(') || !text.endsWith(')'))
        return std::nullopt;
    const QString inner = text.mid(1, text.size() - 2);
    QStringList values;
    if (inner.isEmpty())
        return values;
    QString current;
    bool quoted = false;    // inside "…"
    bool wasQuoted = false; // the current element was written in quotes
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const QChar c = inner[i];
        if (quoted) {
            if (c == '\\' && i + 1 < inner.size()) {
                current += inner[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == '"') {
            if (!current.isEmpty() || wasQuoted)
                return std::nullopt;
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            values.append(current);
            current.clear();
            wasQuoted = false;
        } else {
            if (wasQuoted)
                return std::nullopt; // text after a closing quote
            current += c;
        }
    }
    if (quoted)
        return std::nullopt;
    values.append(current);
    return values;
}

std::optional<RestError> buildSelect(const QString &select, const TableInfo &table, QByteArray *out) {
    QString text = select.trimmed();
    if (text.isEmpty())
        text = "*";
    QByteArrayList items;
    for (QString item : text.split(',')) {
        item = item.trimmed();
        if (item == "*") {
            items.append("_t.*");
            continue;
        }
        if (item.contains('(') || item.contains(')')) {
            RestError error;
            error.code = "PGRST200";
            error.message =
                QStringLiteral("Could not find a relationship for '%1' in the schema cache").arg(item);
            return error;
        }
        QString alias;
        QString column = item;
        const qsizetype colon = item.indexOf(':');
        if (colon > 0 && item.indexOf("::") != colon) {
            alias = item.left(colon);
            column = item.mid(colon + 1);
        }
        if (column.contains("::") || column.contains("->"))
            return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(select));
        if (column.isEmpty() || !table.hasColumn(column))
            return unknownColumn(table, column);
        QByteArray sql = "_t." + quoteIdent(column);
        if (!alias.isEmpty())
            sql += " AS " + quoteIdent(alias);
        items.append(sql);
    }
    *out = items.join(", ");
    return std::nullopt;
}

std::optional<RestError> buildFilter(const QString &column, const QString &expression, const TableInfo &table,
                                     SqlBuilder &builder) {
    if (!table.hasColumn(column))
        return unknownColumn(table, column);
    QString rest = expression;
    bool negated = false;
    if (rest.startsWith("not.")) {
        negated = true;
        rest = rest.mid(4);
    }
    const qsizetype dot = rest.indexOf('.');
    if (dot <= 0)
        return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(expression),
                          QStringLiteral("unexpected end of input expecting operator"));
    const QString op = rest.left(dot);
    const QString value = rest.mid(dot + 1);
    const QByteArray target = "_t." + quoteIdent(column);
    QByteArray condition;
    if (const QByteArray compare = comparison(op); !compare.isEmpty()) {
        QString bound = value;
        if (op == "like" || op == "ilike")
            bound.replace('*', '%');
        condition = target + compare + builder.bind(bound);
    } else if (op == "is") {
        static const QHash<QString, QByteArray> keywords{{"null", "NULL"},
                                                         {"not_null", "NOT NULL"},
                                                         {"true", "TRUE"},
                                                         {"false", "FALSE"},
                                                         {"unknown", "UNKNOWN"}};
        const auto keyword = keywords.constFind(value.toLower());
        if (keyword == keywords.constEnd())
            return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(expression),
                              QStringLiteral("unexpected \"%1\" expecting null or trilean value").arg(value));
        condition = target + " IS " + *keyword;
    } else if (op == "in") {
        const std::optional<QStringList> values = parseInList(value);
        if (!values)
            return parseError(
                QStringLiteral("\"failed to parse filter (%1)\"").arg(expression),
                QStringLiteral("unexpected input in list, expecting a value list in parentheses"));
        if (values->isEmpty()) {
            condition = "false";
        } else {
            QByteArrayList placeholders;
            for (const QString &item : *values)
                placeholders.append(builder.bind(item));
            condition = target + " IN (" + placeholders.join(", ") + ")";
        }
    } else {
        return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(expression),
                          QStringLiteral("unexpected \"%1\" expecting an operator").arg(op));
    }
    if (negated)
        condition = "NOT (" + condition + ")";
    builder.sql += builder.sql.isEmpty() ? " WHERE " : " AND ";
    builder.sql += condition;
    return std::nullopt;
}

std::optional<RestError> buildWhere(const QueryItems &query, const TableInfo &table, SqlBuilder &builder) {
    for (const auto &[name, value] : query) {
        if (reservedParameters().contains(name))
            continue;
        if (name == "or" || name == "and" || name == "not.or" || name == "not.and")
            return parseError(QStringLiteral("\"failed to parse logic tree (%1)\"").arg(value),
                              QStringLiteral("logic trees are not supported by the local backend"));
        if (auto error = buildFilter(name, value, table, builder))
            return error;
    }
    return std::nullopt;
}

std::optional<RestError> buildOrder(const QString &order, const TableInfo &table, QByteArray *out) {
    QByteArrayList terms;
    for (const QString &term : order.split(',', Qt::SkipEmptyParts)) {
        const QStringList parts = term.trimmed().split('.');
        const QString &column = parts[0];
        if (!table.hasColumn(column))
            return unknownColumn(table, column);
        QByteArray sql = "_t." + quoteIdent(column);
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QString &modifier = parts[i];
            if (modifier == "asc" && i == 1)
                sql += " ASC";
            else if (modifier == "desc" && i == 1)
                sql += " DESC";
            else if (modifier == "nullsfirst")
                sql += " NULLS FIRST";
            else if (modifier == "nullslast")
                sql += " NULLS LAST";
            else
                return parseError(
                    QStringLiteral("\"failed to parse order (%1)\"").arg(order),
                    QStringLiteral("unexpected \"%1\" expecting \"asc\", \"desc\", \"nullsfirst\" "
                                   "or \"nullslast\"")
                        .arg(modifier));
        }
        terms.append(sql);
    }
    if (!terms.isEmpty())
        *out = " ORDER BY " + terms.join(", ");
    return std::nullopt;
}

} // namespace kb::gateway

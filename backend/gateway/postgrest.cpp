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

// The database's text interface ends a statement or a value at a NUL character, so a text holding one
// would quietly become a shorter one; the database itself refuses such text with this error.
bool holdsNul(const QString &text) {
    return text.contains(QChar(u'\0'));
}

RestError nulError() {
    RestError error;
    error.code = "22021";
    error.message = QStringLiteral("invalid byte sequence for encoding \"UTF8\": 0x00");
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

// A name written in double quotes (how a name with reserved characters is written) without them.
QString unquotedName(const QString &name) {
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
        return name.mid(1, name.size() - 2);
    return name;
}

} // namespace

RestError unknownColumn(const TableInfo &table, const QString &column) {
    RestError error;
    error.code = "42703";
    error.message = QStringLiteral("column %1.%2 does not exist").arg(table.name, column);
    return error;
}

std::optional<QStringList> parseInList(const QString &text) {
    // As PostgREST reads a list: "(" elements separated by "," ")" and nothing after it. An element is a
    // quoted value (\" and \\ inside) when its closing quote is followed by "," or ")"; otherwise it is
    // everything up to the next "," or ")", quotes included (the JavaScript client quotes only values
    // with reserved characters, so a value holding a quote arrives bare).
    if (!text.startsWith('('))
        return std::nullopt;
    QStringList values;
    qsizetype at = 1;
    const qsizetype size = text.size();
    if (at < size && text[at] == ')')
        return at + 1 == size ? std::optional<QStringList>(values) : std::nullopt;
    while (true) {
        QString value;
        bool quoted = false;
        if (at < size && text[at] == '"') {
            QString inner;
            qsizetype i = at + 1;
            while (i < size && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < size)
                    ++i;
                inner += text[i++];
            }
            if (i < size && i + 1 < size && (text[i + 1] == ',' || text[i + 1] == ')')) {
                value = inner;
                at = i + 1;
                quoted = true;
            }
        }
        if (!quoted) {
            while (at < size && text[at] != ',' && text[at] != ')')
                value += text[at++];
        }
        values.append(value);
        if (at >= size)
            return std::nullopt; // no closing parenthesis
        if (text[at] == ')')
            return at + 1 == size ? std::optional<QStringList>(values) : std::nullopt;
        ++at; // ','
    }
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
        const qsizetype colon = item.startsWith('"') ? item.indexOf("\":") + 1 : item.indexOf(':');
        if (colon > 0 && item.indexOf("::") != colon) {
            alias = unquotedName(item.left(colon));
            column = item.mid(colon + 1);
        }
        if (!column.startsWith('"') && (column.contains("::") || column.contains("->")))
            return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(select));
        column = unquotedName(column);
        if (holdsNul(alias))
            return nulError();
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

std::optional<RestError> buildFilter(const QString &key, const QString &expression, const TableInfo &table,
                                     SqlBuilder &builder) {
    const QString column = unquotedName(key);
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
    if (holdsNul(value))
        return nulError();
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
        QString text = term.trimmed();
        QString column;
        if (text.startsWith('"') && text.indexOf('"', 1) > 0) {
            const qsizetype close = text.indexOf('"', 1);
            column = text.mid(1, close - 1);
            text = text.mid(close + 1);
        } else {
            column = text.section('.', 0, 0);
            text = text.mid(column.size());
        }
        // The modifiers after the name, each with its leading dot: ".desc.nullslast" -> {"", "desc", …}
        const QStringList parts = text.split('.');
        if (!parts[0].isEmpty())
            return parseError(QStringLiteral("\"failed to parse order (%1)\"").arg(order),
                              QStringLiteral("unexpected \"%1\" after the column name").arg(parts[0]));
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

// The gateway's query string and the REST query grammar over it. The pairs re-read the same after
// encoding them again; the SQL built from them holds only the table's own names (quoted), fixed words
// and parameter placeholders, every value travels as a parameter, and neither holds a NUL byte, which
// the database's text interface would cut the statement or the value at.

#include "fuzzcheck.h"
#include "gateway/postgrest.h"

#include <QUrl>

using namespace kb::gateway;

namespace {

const TableInfo &table() {
    static const TableInfo info = [] {
        TableInfo t;
        t.name = QStringLiteral("kb_nodes");
        t.columns = {QStringLiteral("id"), QStringLiteral("label"), QStringLiteral("ord"),
                     QStringLiteral("odd \"name\""), QStringLiteral("created_at")};
        for (const QString &column : t.columns)
            t.types.insert(column, QStringLiteral("text"));
        t.primaryKey = {QStringLiteral("id")};
        return t;
    }();
    return info;
}

QByteArray encode(const QueryItems &items) {
    QByteArrayList pairs;
    for (const auto &[name, value] : items)
        pairs.append(QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value));
    return pairs.join('&');
}

// The SQL with its quoted names taken out: what is left may hold only fixed words, punctuation and
// placeholders. Each quoted name is collected (with doubled quotes undone).
bool splitSql(const QByteArray &sql, QByteArray *rest, QStringList *names) {
    for (qsizetype i = 0; i < sql.size(); ++i) {
        if (sql[i] != '"') {
            rest->append(sql[i]);
            continue;
        }
        QByteArray name;
        for (++i;; ++i) {
            if (i >= sql.size())
                return false;
            if (sql[i] == '"') {
                if (i + 1 < sql.size() && sql[i + 1] == '"') {
                    name.append('"');
                    ++i;
                    continue;
                }
                break;
            }
            name.append(sql[i]);
        }
        names->append(QString::fromUtf8(name));
        rest->append("N");
    }
    return true;
}

void checkSql(const QByteArray &sql, const PgParams &params, bool aliasesAllowed) {
    const QString shown = QString::fromUtf8(sql);
    KB_FUZZ_CHECK(!sql.contains('\0'), shown);
    QByteArray rest;
    QStringList names;
    KB_FUZZ_CHECK(splitSql(sql, &rest, &names), shown);
    for (const char c : rest)
        KB_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || QByteArray(" _,.()*$<>=").contains(c),
                      shown);
    if (!aliasesAllowed) {
        for (const QString &name : names)
            KB_FUZZ_CHECK(table().hasColumn(name), shown);
    }
    qsizetype highest = 0;
    for (qsizetype at = rest.indexOf('$'); at >= 0; at = rest.indexOf('$', at + 1)) {
        qsizetype end = at + 1;
        while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end])))
            ++end;
        highest = std::max(highest, rest.mid(at + 1, end - at - 1).toLongLong());
    }
    KB_FUZZ_CHECK(highest == params.size(), shown);
    for (const auto &param : params)
        KB_FUZZ_CHECK(!param || !param->contains('\0'), shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QueryItems items = parseQuery(kb::fuzz::bytes(data, size));
    const QueryItems again = parseQuery(encode(items));
    KB_FUZZ_CHECK(again == items, QString::fromLatin1(encode(items)));

    QByteArray select;
    if (!buildSelect(queryValue(items, QStringLiteral("select")), table(), &select))
        checkSql(select, {}, true);
    SqlBuilder where;
    if (!buildWhere(items, table(), where))
        checkSql(where.sql, where.params, false);
    QByteArray order;
    if (!buildOrder(queryValue(items, QStringLiteral("order")), table(), &order))
        checkSql(order, {}, false);
    if (hasQueryItem(items, QStringLiteral("in"))) {
        // An in.(…) list written back the way the client writes one reads the same.
        if (const auto values = parseInList(queryValue(items, QStringLiteral("in")))) {
            QStringList quoted;
            for (QString value : *values)
                quoted.append(
                    u'"' + value.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\"")) +
                    u'"');
            const auto reread = parseInList(u'(' + quoted.join(u',') + u')');
            KB_FUZZ_CHECK(reread && *reread == *values, quoted.join(u','));
        }
    }
    return 0;
}

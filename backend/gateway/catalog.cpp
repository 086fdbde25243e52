#include "gateway/catalog.h"

#include "gateway/pg.h"

#include <QDateTime>

namespace kb::gateway {
namespace {

constexpr qsizetype maxRememberedMisses = 10000;

} // namespace

QByteArray quoteIdent(const QString &name) {
    QByteArray quoted = name.toUtf8();
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

void Catalog::reload() {
    const PgResult result = _connection.exec(
        "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod),"
        "       coalesce(a.attnum = ANY (i.indkey), false), t.typname, pg_get_expr(d.adbin, d.adrelid)"
        "  FROM pg_class c"
        "  JOIN pg_namespace n ON n.oid = c.relnamespace"
        "  JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
        "  JOIN pg_type t ON t.oid = a.atttypid"
        "  LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum"
        "  LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
        " WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'p', 'm')"
        " ORDER BY c.relname, a.attnum");
    if (!result.ok())
        return;
    QHash<QString, TableInfo> tables;
    for (int row = 0; row < result.rows(); ++row) {
        TableInfo &table = tables[result.text(row, 0)];
        table.name = result.text(row, 0);
        const QString column = result.text(row, 1);
        table.columns.append(column);
        table.types.insert(column, result.text(row, 2));
        table.typeNames.insert(column, result.text(row, 4));
        if (!result.isNull(row, 5))
            table.defaults.insert(column, result.value(row, 5));
        if (result.value(row, 3) == "t")
            table.primaryKey.append(column);
    }
    _tables.clear();
    for (auto it = tables.begin(); it != tables.end(); ++it)
        _tables.insert(it.key(), std::make_shared<const TableInfo>(std::move(it.value())));
    _missingSince.clear();
}

std::shared_ptr<const TableInfo> Catalog::table(const QString &name) {
    if (const auto found = _tables.constFind(name); found != _tables.constEnd())
        return found.value();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (const auto missing = _missingSince.constFind(name);
        missing != _missingSince.constEnd() && now - missing.value() < _missingMemoryMs)
        return nullptr;
    // One small look before a full re-read: a stream of made-up names costs a query each, not a catalog.
    const PgResult exists = _connection.exec(
        "SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE n.nspname = 'public' AND c.relname = $1 AND c.relkind IN ('r', 'v', 'p', 'm')",
        {name.toUtf8()});
    if (exists.ok() && exists.rows() > 0) {
        reload();
        if (const auto found = _tables.constFind(name); found != _tables.constEnd())
            return found.value();
    }
    if (_missingSince.size() >= maxRememberedMisses)
        _missingSince.clear();
    _missingSince.insert(name, now);
    return nullptr;
}

} // namespace kb::gateway

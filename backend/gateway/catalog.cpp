#include "gateway/catalog.h"

#include "gateway/pg.h"

namespace kb::gateway {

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
    _tables = std::move(tables);
}

const TableInfo *Catalog::table(const QString &name) {
    auto it = _tables.constFind(name);
    if (it == _tables.constEnd()) {
        reload();
        it = _tables.constFind(name);
    }
    return it == _tables.constEnd() ? nullptr : &it.value();
}

const TableInfo *Catalog::tableWithColumn(const QString &name, const QString &column) {
    const TableInfo *info = table(name);
    if (info && !info->hasColumn(column)) {
        reload();
        info = table(name);
    }
    return info;
}

} // namespace kb::gateway

#pragma once

// The public tables and their columns as the database has them. Table and column names from a request
// reach SQL only after a lookup here. Tables created after start-up are found by re-reading on a miss.

#include <QHash>
#include <QString>
#include <QStringList>

namespace kb::gateway {

class PgConnection;

struct TableInfo {
    QString name;
    QStringList columns;               // in table order
    QHash<QString, QString> types;     // as format_type writes them
    QHash<QString, QString> typeNames; // pg_type names (int4, timestamptz), as realtime events carry them
    QStringList primaryKey;
    QHash<QString, QByteArray> defaults; // default expressions as the catalog writes them
    bool hasColumn(const QString &column) const { return types.contains(column); }
};

class Catalog {
public:
    explicit Catalog(PgConnection &connection) : _connection(connection) {}

    // nullptr when public has no such table, even after a fresh look.
    const TableInfo *table(const QString &name);
    // Re-reads when the column is unknown (a column added after start-up).
    const TableInfo *tableWithColumn(const QString &name, const QString &column);
    void reload();

private:
    PgConnection &_connection;
    QHash<QString, TableInfo> _tables;
};

// "name" with embedded quotes doubled. Only for names the catalog has confirmed.
QByteArray quoteIdent(const QString &name);

} // namespace kb::gateway

#pragma once

// The public tables and their columns as the database has them. Table and column names from a request
// reach SQL only after a lookup here. Tables created after start-up are found on a miss.

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>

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
    // A name found missing is believed missing for missingMemoryMs before it is looked for again.
    explicit Catalog(PgConnection &connection, int missingMemoryMs = 2000)
        : _connection(connection), _missingMemoryMs(missingMemoryMs) {}

    // nullptr when public has no such table, even after a fresh look. A name that was just found missing
    // is not looked for again for a short while: unknown names cannot make every request re-read the
    // catalog. The entry stays valid for its holder when the catalog is re-read.
    std::shared_ptr<const TableInfo> table(const QString &name);
    void reload();

private:
    PgConnection &_connection;
    int _missingMemoryMs;
    QHash<QString, std::shared_ptr<const TableInfo>> _tables;
    QHash<QString, qint64> _missingSince; // name -> when it was last found missing (ms)
};

// "name" with embedded quotes doubled. Only for names the catalog has confirmed.
QByteArray quoteIdent(const QString &name);

} // namespace kb::gateway

#pragma once

// A table query kept current over the realtime change feed: the rows matching one equality filter,
// ordered by a timestamp column newest first (rows without one last). Its rows are kept by its owner, in
// the owner's own form (LiveQueryRows): the query reads them all through REST once the feed runs, and
// again after every resubscription, because changes made while disconnected are not replayed; between
// reads it hands over each insert, update or delete of a matching row as that one row's change. A
// channel error or time-out arrives as error(), a closed channel as ended(); either ends the query (its
// owner opens a new one).

#include "supabase/postgrestquery.h"
#include "supabase/realtimechannel.h"

#include "json/json.h"
#include <QObject>
#include <QPointer>
#include <optional>
#include <string_view>

namespace kb::supabase {

class RealtimeClient;

struct LiveQuerySpec {
    QString table;
    QString primaryKey = QStringLiteral("id");
    QString filterColumn; // equality filter; empty for none
    QString filterValue;
    QString orderColumn = QStringLiteral("created_at"); // newest first
};

// A row's place in a live query's order: its timestamp in microseconds since the epoch, or none.
using LiveOrderKey = std::optional<qint64>;
// The order key of a timestamp text (the database writes six fractional digits; QDateTime keeps three,
// so the text is read here); none when it is not a readable timestamp.
LiveOrderKey liveOrderKey(std::string_view text);
LiveOrderKey liveOrderKey(const Json &value);
// Whether a row of key a stands before a row of key b: newer first, rows without a time last.
inline bool liveOrderBefore(const LiveOrderKey &a, const LiveOrderKey &b) {
    return a.has_value() && (!b.has_value() || *a > *b);
}

// Where a live query's rows are kept: keyed by the primary key, in the query's order, ties in the
// order the rows arrived in. A method throws when a row cannot be read; that fails the query.
class LiveQueryRows {
public:
    virtual ~LiveQueryRows() = default;
    // All rows anew from a REST read: the JSON text of an array, newest first.
    virtual void reset(const QByteArray &answer) = 0;
    // An inserted or updated row that matches the filter, as the change feed sent it (it has the
    // primary key). It replaces the row of its key or joins the list.
    virtual void put(const Json &record) = 0;
    // The row of this primary key leaves the list. False when the list has no such row.
    virtual bool remove(const Json &key) = 0;
};

class LiveQuery : public QObject {
    Q_OBJECT
public:
    // The rows outlive the query.
    LiveQuery(PostgrestClient rest, RealtimeClient *realtime, LiveQuerySpec spec, LiveQueryRows *rows,
              QObject *parent = nullptr);
    ~LiveQuery() override;

    const LiveQuerySpec &spec() const { return _spec; }

    // Subscribes and loads. A query is started once; later calls do nothing.
    void start();
    // Leaves the channel; nothing is emitted afterwards.
    void stop();

signals:
    // The rows were read anew (the first time and after every resubscription), with the changes that
    // arrived during the read applied over them.
    void loaded();
    // The rows took one change of the feed (after the first read).
    void changed();
    void error(const QString &message);
    void ended();

private:
    void _onStatus(RealtimeStatus status, const QString &error);
    void _onChange(const Json &data);
    QCoro::Task<> _load();
    void _onLoaded(quint64 generation, QByteArray answer, QString error);
    bool _apply(const Json &data);
    void _fail(const QString &message);
    bool _matchesFilter(const Json &record) const;

    PostgrestClient _rest;
    QPointer<RealtimeClient> _realtime;
    LiveQuerySpec _spec;
    std::string _primaryKey;
    LiveQueryRows *_rows;
    QPointer<RealtimeChannel> _channel;
    bool _started = false;
    bool _stopped = false;
    bool _loaded = false;
    quint64 _loadGeneration = 0;
    bool _loading = false;
    std::vector<Json> _duringLoad; // changes seen while a load runs, replayed over its result
};

} // namespace kb::supabase

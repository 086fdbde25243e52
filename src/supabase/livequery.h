#pragma once

// A table query kept current over the realtime change feed: the rows matching one equality filter,
// ordered by a timestamp column newest first (rows without one last). It delivers the whole ordered
// list once the feed runs, again after every insert, update or delete of a matching row, and re-reads
// the rows through REST after every resubscription, because changes made while disconnected are not
// replayed. A channel error or time-out arrives as error(), a closed channel as ended(); either
// ends the query (its owner opens a new one).

#include "supabase/postgrestquery.h"
#include "supabase/realtimechannel.h"

#include "json/json.h"
#include <QObject>
#include <QPointer>

namespace kb::supabase {

class RealtimeClient;

struct LiveQuerySpec {
    QString table;
    QString primaryKey = QStringLiteral("id");
    QString filterColumn; // equality filter; empty for none
    QString filterValue;
    QString orderColumn = QStringLiteral("created_at"); // newest first
};

class LiveQuery : public QObject {
    Q_OBJECT
public:
    LiveQuery(PostgrestClient rest, RealtimeClient *realtime, LiveQuerySpec spec, QObject *parent = nullptr);
    ~LiveQuery() override;

    // Subscribes and loads. A query is started once; later calls do nothing.
    void start();
    // Leaves the channel; nothing is emitted afterwards.
    void stop();

    // The current list (an array), empty before the first load.
    const Json &rows() const { return _rows; }

    // Sorts rows by a timestamp column, newest first, rows without a readable value last, ties kept.
    static void sortNewestFirst(Json &rows, const QString &column);

signals:
    void value(const kb::Json &rows);
    void error(const QString &message);
    void ended();

private:
    void _onStatus(RealtimeStatus status, const QString &error);
    void _onChange(const Json &data);
    QCoro::Task<> _load();
    void _onLoaded(quint64 generation, Json rows, QString error);
    bool _apply(const Json &data);
    void _fail(const QString &message);
    bool _matchesFilter(const Json &record) const;

    PostgrestClient _rest;
    QPointer<RealtimeClient> _realtime;
    LiveQuerySpec _spec;
    QPointer<RealtimeChannel> _channel;
    Json _rows = Json::array();
    bool _started = false;
    bool _stopped = false;
    bool _loaded = false;
    quint64 _loadGeneration = 0;
    bool _loading = false;
    std::vector<Json> _duringLoad; // changes seen while a load runs, replayed over its result
};

} // namespace kb::supabase

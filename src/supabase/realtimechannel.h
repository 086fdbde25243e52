#pragma once

// One Phoenix channel on the realtime socket with database-change bindings. Its subscription status
// is reported by name through statusChanged: "subscribed" once the server confirmed the join and the
// change feed is running, "channelError" and "timedOut" on failures (the channel then rejoins by
// itself), "closed" when the server or unsubscribe closed it (no rejoin).

#include "json/json.h"
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

namespace kb::supabase {

class RealtimeClient;

enum class RealtimeStatus { subscribed, channelError, timedOut, closed };

QString realtimeStatusName(RealtimeStatus status);

struct PostgresChangesBinding {
    QString event = QStringLiteral("*"); // INSERT, UPDATE, DELETE or *
    QString schema = QStringLiteral("public");
    QString table;
    QString filter; // "column=eq.value", empty for none
};

class RealtimeChannel : public QObject {
    Q_OBJECT
public:
    enum class State { closed, joining, joined, errored, leaving };

    QString topic() const { return _topic; }
    State state() const { return _state; }

    // Adds a binding before subscribe; yields its index, which change() reports.
    int onPostgresChanges(PostgresChangesBinding binding);
    QList<PostgresChangesBinding> bindings() const { return _bindings; }

    void subscribe();
    // Sends phx_leave; "closed" follows on the reply (or after the push time-out).
    void unsubscribe();

signals:
    void statusChanged(kb::supabase::RealtimeStatus status, const QString &error);
    // A database change for the binding at bindingIndex: the payload's "data" object
    // (type, schema, table, record, old_record, commit_timestamp, ...).
    void change(int bindingIndex, const kb::Json &data);

private:
    friend class RealtimeClient;
    RealtimeChannel(RealtimeClient *client, QString topic);

    void _sendJoin();
    void _onFrame(const QString &event, const Json &payload, const std::optional<QString> &ref);
    void _onJoinReply(const Json &payload);
    void _onSystem(const Json &payload);
    void _onChange(const Json &payload);
    void _onSocketOpen();
    void _onSocketLost();
    void _onTimeout();
    void _fail(RealtimeStatus status, const QString &error);
    void _close(QString error);
    void _scheduleRejoin();
    void _pushToken(const QString &token);
    bool _wantsSocket() const;

    RealtimeClient *_client;
    QString _topic;
    QList<PostgresChangesBinding> _bindings;
    QList<qint64> _serverIds; // by binding index, from the join reply
    State _state = State::closed;
    QString _joinRef;
    QString _leaveRef;
    QString _sentToken;
    QString _closeReason;
    bool _awaitingSystem = false;
    int _rejoinTries = 0;
    QTimer _timeout;
    QTimer _rejoin;
};

} // namespace kb::supabase

Q_DECLARE_METATYPE(kb::supabase::RealtimeStatus)

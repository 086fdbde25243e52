#pragma once

// Which sign-in sessions still exist, shared by every thread of the gateway. A signed access token
// speaks for its session only while that session lives: logout and refresh-token reuse end sessions
// here at once (and tell the realtime service, which closes their channels); a session deleted in the
// database by other means is noticed when the short-lived cached answer runs out.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>

namespace kb::gateway {

class PgConnection;

class SessionRegistry : public QObject {
    Q_OBJECT
public:
    enum class State { live, ended, unknown }; // unknown: the database could not be asked

    explicit SessionRegistry(int cacheMs = 5000, QObject *parent = nullptr);

    // Session ids are UUIDs in lower case, as this gateway signs them (the claims are checked first).
    // Looks the session up on `db` (a connection of the calling thread) unless a fresh answer is cached.
    State state(PgConnection &db, const QByteArray &sessionId);
    // Several at once, for the realtime service's periodic check: the ids that have ended.
    QList<QByteArray> endedAmong(PgConnection &db, const QList<QByteArray> &sessionIds);
    // The sessions were deleted: every cached answer says so from now on, and sessionsEnded is emitted.
    void ended(const QList<QByteArray> &sessionIds);

signals:
    void sessionsEnded(const QList<QByteArray> &sessionIds);

private:
    struct Entry {
        bool live = false;
        qint64 checkedMs = 0;
    };
    void remember(const QByteArray &sessionId, bool live, qint64 now);

    const int _cacheMs;
    QMutex _mutex;
    QHash<QByteArray, Entry> _entries;
};

} // namespace kb::gateway

#include "gateway/sessions.h"

#include "gateway/pg.h"

#include <QDateTime>

namespace kb::gateway {
namespace {

constexpr qsizetype maxEntries = 20000;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

SessionRegistry::SessionRegistry(int cacheMs, QObject *parent) : QObject(parent), _cacheMs(cacheMs) {
    qRegisterMetaType<QList<QByteArray>>();
}

void SessionRegistry::remember(const QByteArray &sessionId, bool live, qint64 now) {
    // Called with the mutex held. Forgetting everything now and then keeps the table small; an ended
    // session forgotten here is simply looked up again (and stays ended: ids are never reused).
    if (_entries.size() >= maxEntries)
        _entries.clear();
    _entries.insert(sessionId, Entry{live, now});
}

SessionRegistry::State SessionRegistry::state(PgConnection &db, const QByteArray &sessionId) {
    const qint64 now = nowMs();
    {
        QMutexLocker lock(&_mutex);
        const auto found = _entries.constFind(sessionId);
        if (found != _entries.constEnd() && (!found->live || now - found->checkedMs < _cacheMs))
            return found->live ? State::live : State::ended;
    }
    const PgResult result = db.execReopening("SELECT 1 FROM auth.sessions WHERE id = $1::uuid", {sessionId});
    if (!result.ok())
        return State::unknown;
    const bool live = result.rows() > 0;
    QMutexLocker lock(&_mutex);
    remember(sessionId, live, now);
    return live ? State::live : State::ended;
}

QList<QByteArray> SessionRegistry::endedAmong(PgConnection &db, const QList<QByteArray> &sessionIds) {
    const qint64 now = nowMs();
    QList<QByteArray> ended;
    QList<QByteArray> toAsk;
    {
        QMutexLocker lock(&_mutex);
        for (const QByteArray &id : sessionIds) {
            const auto found = _entries.constFind(id);
            if (found == _entries.constEnd() || (found->live && now - found->checkedMs >= _cacheMs))
                toAsk.append(id);
            else if (!found->live)
                ended.append(id);
        }
    }
    if (toAsk.isEmpty())
        return ended;
    const PgResult result = db.execReopening("SELECT id::text FROM auth.sessions WHERE id = ANY ($1::uuid[])",
                                             {"{" + toAsk.join(',') + "}"});
    if (!result.ok())
        return ended; // undecided: asked again next time
    QList<QByteArray> live;
    for (int row = 0; row < result.rows(); ++row)
        live.append(result.value(row, 0));
    QMutexLocker lock(&_mutex);
    for (const QByteArray &id : toAsk) {
        const bool isLive = live.contains(id);
        remember(id, isLive, now);
        if (!isLive)
            ended.append(id);
    }
    return ended;
}

void SessionRegistry::ended(const QList<QByteArray> &sessionIds) {
    if (sessionIds.isEmpty())
        return;
    {
        QMutexLocker lock(&_mutex);
        const qint64 now = nowMs();
        for (const QByteArray &id : sessionIds)
            remember(id, false, now);
    }
    emit sessionsEnded(sessionIds);
}

} // namespace kb::gateway

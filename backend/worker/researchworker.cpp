#include "worker/researchworker.h"

#include <QSocketNotifier>
#include <QUuid>
#include <algorithm>
#include <libpq-fe.h>

namespace kb::worker {
namespace {

constexpr int stepBatch = 64;    // requests stepped in one statement
constexpr int claimBatch = 500;  // requests claimed in one statement
constexpr qint64 retryMs = 500;  // after a failed write or a lost database
constexpr int writeAttempts = 3; // a write that fails this often (database up) ends the request
// The worker shares the database with the users' clients: after each round of work it rests three times
// as long as the round took, so it never takes more than a quarter of the time, however much is queued.
constexpr qint64 restFactor = 3;

} // namespace

StepContext ResearchWorker::stepContext() const {
    return StepContext{QDateTime::currentDateTimeUtc(), _config.step, _config.taskTimeoutSeconds,
                       _config.offlineAfterSeconds};
}

ResearchWorker::ResearchWorker(WorkerConfig config, QObject *parent)
    : QObject(parent), _config(std::move(config)),
      _workerId(QUuid::createUuid().toString(QUuid::WithoutBraces)), _db(_config.conninfo),
      _listener(_config.conninfo), _store(_db, _workerId, _config.lease) {
    _clock.start();
    _pumpTimer.setSingleShot(true);
    connect(&_pumpTimer, &QTimer::timeout, this, &ResearchWorker::pump);
    _renewTimer.setInterval(std::max<qint64>(_config.lease.count() / 3, 50));
    connect(&_renewTimer, &QTimer::timeout, this, &ResearchWorker::renewClaims);
    _sweepTimer.setInterval(_config.lease);
    connect(&_sweepTimer, &QTimer::timeout, this, &ResearchWorker::sweep);
    _reconnectTimer.setInterval(int(retryMs));
    connect(&_reconnectTimer, &QTimer::timeout, this, &ResearchWorker::connectListener);
}

ResearchWorker::~ResearchWorker() = default;

bool ResearchWorker::start(QString *error) {
    if (!_db.ensureConnected()) {
        *error =
            QStringLiteral("cannot connect to the database: %1").arg(QString::fromUtf8(_db.errorMessage()));
        return false;
    }
    connectListener();
    _renewTimer.start();
    _sweepTimer.start();
    qInfo("worker %s started (step %lld ms, lease %lld ms)", qPrintable(_workerId),
          qint64(_config.step.count()), qint64(_config.lease.count()));
    return true;
}

void ResearchWorker::stop() {
    _pumpTimer.stop();
    _renewTimer.stop();
    _sweepTimer.stop();
    _reconnectTimer.stop();
    if (!_held.isEmpty())
        _store.releaseAll();
    _held.clear();
}

void ResearchWorker::connectListener() {
    delete _notifier;
    _notifier = nullptr;
    _listener.close();
    if (!_listener.ensureConnected() || !_listener.exec("LISTEN kb_research_worker").ok()) {
        _listener.close();
        if (!_reconnectTimer.isActive())
            _reconnectTimer.start();
        return;
    }
    _reconnectTimer.stop();
    _notifier = new QSocketNotifier(PQsocket(_listener.handle()), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &ResearchWorker::onListenerReadable);
    // Whatever changed while nobody was listening.
    sweep();
}

void ResearchWorker::listenerLost() {
    qWarning("lost the notification connection; reconnecting");
    delete _notifier;
    _notifier = nullptr;
    _listener.close();
    _db.close(); // the database went away for that one too
    _reconnectTimer.start();
}

void ResearchWorker::onListenerReadable() {
    PGconn *conn = _listener.handle();
    if (!conn || !PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK) {
        listenerLost();
        return;
    }
    while (PGnotify *notify = PQnotifies(conn)) {
        onNotification(QString::fromUtf8(notify->extra));
        PQfreemem(notify);
    }
}

void ResearchWorker::onNotification(const QString &payload) {
    const QString id = payload.section(u' ', 0, 0);
    const QString what = payload.section(u' ', 1);
    const auto held = _held.find(id);
    if (held != _held.end()) {
        if (what != held->lastStatus)
            held->dueAt = nowMs();
    } else if (isActiveResearchStatus(what)) {
        _toClaim.insert(id);
    } else {
        return;
    }
    schedulePump(0);
}

void ResearchWorker::sweep() {
    bool ok = false;
    const QStringList ids = _store.unclaimedActive(&ok);
    if (!ok)
        return;
    for (const QString &id : ids) {
        if (!_held.contains(id))
            _toClaim.insert(id);
    }
    if (!_toClaim.isEmpty())
        schedulePump(0);
}

void ResearchWorker::renewClaims() {
    if (_held.isEmpty())
        return;
    bool ok = false;
    const QStringList ids = _held.keys();
    const QSet<QString> still = _store.renew(ids, &ok);
    if (!ok)
        return;
    for (const QString &id : ids) {
        if (!still.contains(id)) {
            qInfo("%s: claim lost", qPrintable(id));
            _held.remove(id);
        }
    }
}

void ResearchWorker::schedulePump(qint64 delayMs) {
    const qint64 delay = std::max(delayMs, _restUntil - nowMs());
    const qint64 wanted = std::max<qint64>(delay, 0);
    if (_pumpTimer.isActive() && _pumpTimer.remainingTime() <= wanted)
        return;
    _pumpTimer.start(int(std::min<qint64>(wanted, 24 * 3600 * 1000)));
}

void ResearchWorker::pump() {
    const qint64 started = nowMs();
    claimQueued();
    QList<std::pair<qint64, QString>> due;
    for (auto it = _held.begin(); it != _held.end(); ++it) {
        if (it->dueAt <= started)
            due.append({it->dueAt, it.key()});
    }
    std::sort(due.begin(), due.end());
    QStringList ids;
    for (qsizetype i = 0; i < due.size() && i < stepBatch; ++i)
        ids << due[i].second;
    if (!ids.isEmpty())
        runSteps(ids);

    const qint64 finished = nowMs();
    _restUntil = finished + (finished - started) * restFactor;
    if (!_toClaim.isEmpty()) {
        schedulePump(0);
        return;
    }
    qint64 next = -1;
    for (const Held &held : std::as_const(_held))
        next = next < 0 ? held.dueAt : std::min(next, held.dueAt);
    if (next >= 0)
        schedulePump(next - finished);
}

void ResearchWorker::claimQueued() {
    if (_toClaim.isEmpty())
        return;
    QStringList ids;
    for (auto it = _toClaim.begin(); it != _toClaim.end() && ids.size() < claimBatch;) {
        ids << *it;
        it = _toClaim.erase(it);
    }
    bool ok = false;
    const QStringList claimed = _store.claim(ids, &ok);
    if (!ok) {
        for (const QString &id : ids)
            _toClaim.insert(id);
        _restUntil = nowMs() + retryMs;
        return;
    }
    for (const QString &id : claimed)
        _held.insert(id, Held{nowMs(), QString(), 0});
    if (!claimed.isEmpty())
        qInfo("claimed %lld request(s)", qint64(claimed.size()));
}

void ResearchWorker::runSteps(const QStringList &ids) {
    bool ok = false;
    const QHash<QString, RequestFacts> facts = _store.facts(ids, &ok);
    if (!ok) {
        for (const QString &id : ids)
            _held[id].dueAt = nowMs() + retryMs;
        return;
    }
    const StepContext context = stepContext();
    QList<StepWrite> writes;
    QHash<QString, StepDecision> decisions;
    for (const QString &id : ids) {
        const auto found = facts.find(id);
        if (found == facts.end()) {
            qInfo("%s: the request is gone", qPrintable(id));
            _held.remove(id);
            continue;
        }
        const StepDecision decision = decideStep(*found, context);
        decisions.insert(id, decision);
        if (decision.write)
            writes << *decision.write;
    }

    QString error;
    const QSet<QString> applied = _store.apply(writes, &error);
    if (!error.isEmpty())
        qWarning("writing %lld step(s) failed: %s", qint64(writes.size()), qPrintable(error));
    for (auto it = decisions.begin(); it != decisions.end(); ++it) {
        const QString &id = it.key();
        const StepDecision &decision = it.value();
        if (decision.write && !error.isEmpty()) {
            writeFailed(id, facts[id], error);
            continue;
        }
        if (decision.tree) {
            QString treeError;
            if (_store.writeTree(*decision.tree, &treeError)) {
                qInfo("%s", qPrintable(decision.tree->logLine));
                _held.remove(id);
            } else {
                qWarning("%s: writing the nodes failed: %s", qPrintable(id), qPrintable(treeError));
                writeFailed(id, facts[id], treeError);
            }
            continue;
        }
        afterWrite(id, decision, !decision.write || applied.contains(id));
    }
}

void ResearchWorker::afterWrite(const QString &id, const StepDecision &decision, bool applied) {
    const auto held = _held.find(id);
    if (held == _held.end())
        return;
    if (!applied) {
        // The request moved on (or the claim went) between reading and writing: read it again.
        held->dueAt = nowMs() + 50;
        return;
    }
    held->failedWrites = 0;
    if (decision.write) {
        if (!decision.write->logLine.isEmpty())
            qInfo("%s", qPrintable(decision.write->logLine));
        if (decision.write->status)
            held->lastStatus = *decision.write->status;
    }
    switch (decision.next) {
    case StepDecision::Next::step:
        held->dueAt = nowMs() + _config.step.count();
        break;
    case StepDecision::Next::wait:
        held->dueAt = nowMs() + _config.checkEvery.count();
        break;
    case StepDecision::Next::drop:
        _held.erase(held);
        break;
    }
}

// A write the database refused. While the database is away, it is simply tried again; a request whose
// writes keep failing with the database up ends with the error as its reason.
void ResearchWorker::writeFailed(const QString &id, const RequestFacts &facts, const QString &error) {
    const auto held = _held.find(id);
    if (held == _held.end())
        return;
    held->dueAt = nowMs() + retryMs;
    if (!_db.isConnected() || ++held->failedWrites < writeAttempts)
        return;
    QString ignored;
    const StepWrite failure =
        failureWrite(facts, QStringLiteral("The research could not be saved: %1").arg(error), stepContext());
    if (_store.apply({failure}, &ignored).contains(id)) {
        qInfo("%s", qPrintable(failure.logLine));
        _held.erase(held);
    }
}

} // namespace kb::worker

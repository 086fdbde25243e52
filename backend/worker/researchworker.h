#pragma once

// The research worker's event loop: follows research_requests through the database's notifications
// (channel kb_research_worker), claims the requests it takes on, steps each one at the configured pace and
// keeps its claims alive. All state that matters lives in the rows; what is held here (which requests
// this process has claimed and when each is due) is rebuilt from them after a restart.

#include "gateway/pg.h"
#include "worker/researchstore.h"
#include "worker/workerconfig.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

class QSocketNotifier;

namespace kb::worker {

class ResearchWorker : public QObject {
    Q_OBJECT
public:
    explicit ResearchWorker(WorkerConfig config, QObject *parent = nullptr);
    ~ResearchWorker() override;

    // Connects, listens and takes on the requests nobody holds. False with a message when the database
    // cannot be reached.
    bool start(QString *error);
    // Gives up this worker's claims so that another worker can go on at once.
    void stop();

    QString workerId() const { return _workerId; }

private:
    struct Held {
        qint64 dueAt = 0;
        QString lastStatus; // the status this worker wrote last: its own notification is no news
        int failedWrites = 0;
    };

    void connectListener();
    void onListenerReadable();
    void listenerLost();
    void onNotification(const QString &payload);
    void sweep();
    void renewClaims();
    void pump();
    void claimQueued();
    void runSteps(const QStringList &ids);
    void afterWrite(const QString &id, const StepDecision &decision, bool applied);
    void writeFailed(const QString &id, const RequestFacts &facts, const QString &error);
    void schedulePump(qint64 delayMs);
    StepContext stepContext() const;
    qint64 nowMs() const { return _clock.elapsed(); }

    WorkerConfig _config;
    QString _workerId;
    gateway::PgConnection _db;
    gateway::PgConnection _listener;
    ResearchStore _store;
    QHash<QString, Held> _held;
    QSet<QString> _toClaim;
    QElapsedTimer _clock;
    qint64 _restUntil = 0;
    QTimer _pumpTimer;
    QTimer _renewTimer;
    QTimer _sweepTimer;
    QTimer _reconnectTimer;
    QSocketNotifier *_notifier = nullptr;
};

} // namespace kb::worker

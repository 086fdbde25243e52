#pragma once

// The worker's statements. Every write checks that this worker still holds the request's claim, in the
// same statement or transaction, so a worker that lost its claim (a pause longer than its lease) can
// never write over the one that took the request on.

#include "gateway/pg.h"
#include "worker/researchsteps.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <chrono>

namespace kb::worker {

class ResearchStore {
public:
    ResearchStore(gateway::PgConnection &db, QString workerId, std::chrono::milliseconds lease);

    // Active requests that nobody holds (or whose holder's lease ran out, or that are ours). Empty with
    // ok false when the database cannot be reached.
    QStringList unclaimedActive(bool *ok);
    // Takes the requests whose claim is free; yields the ids taken.
    QStringList claim(const QStringList &ids, bool *ok);
    // Extends this worker's claims; yields the ids still held.
    QSet<QString> renew(const QStringList &ids, bool *ok);
    // Gives up every claim of this worker (at shutdown), so another worker can go on at once.
    void releaseAll();

    // What the rows say about each request (only requests with a job row).
    QHash<QString, RequestFacts> facts(const QStringList &ids, bool *ok);

    // Applies step writes together; yields the ids whose write took effect.
    QSet<QString> apply(const QList<StepWrite> &writes, QString *error);
    // Writes the nodes of a finished research and ends the request, all or nothing.
    bool writeTree(const TreeWrite &tree, QString *error);

private:
    gateway::PgConnection &_db;
    QByteArray _workerId;
    QByteArray _leaseMs;
};

} // namespace kb::worker

#pragma once

#include "app/data/models.h"

#include "json/json.h"
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kb {

// The backend refused a write for good (the row is gone, already ended, or the request itself is wrong):
// sending it again cannot help.
class CommandWriteRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command handler's narrow window onto the backend. Every operation fails with the backend's error.
class CommandStore {
public:
    virtual ~CommandStore() = default;
    // Moves the command from pending to running; false when it was no longer pending.
    virtual QCoro::Task<bool> claim(QString id) = 0;
    // Hands a command claimed here back unrun (running to pending), for a claim won after the intake
    // stopped.
    virtual QCoro::Task<> release(QString id) = 0;
    // Writes the final status (done when ok, else failed) and the result. Writing the same result again
    // changes nothing. Throws CommandWriteRefused when the backend refuses it for good.
    virtual QCoro::Task<> finish(QString id, bool ok, Json result) = 0;
    // Every agent the signed-in user may read.
    virtual QCoro::Task<QList<Agent>> listAgents() = 0;
};

} // namespace kb

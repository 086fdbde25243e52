#pragma once

#include "app/data/models.h"

#include "json/json.h"
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

namespace kb {

// The command handler's narrow window onto the backend. Every operation fails with the backend's error.
class CommandStore {
public:
    virtual ~CommandStore() = default;
    // Moves the command from pending to running; false when it was no longer pending.
    virtual QCoro::Task<bool> claim(QString id) = 0;
    // Writes the final status (done when ok, else failed) and the result.
    virtual QCoro::Task<> finish(QString id, bool ok, Json result) = 0;
    // Every agent the signed-in user may read.
    virtual QCoro::Task<QList<Agent>> listAgents() = 0;
};

} // namespace kb

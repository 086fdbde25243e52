#pragma once

#include "json/json.h"
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

// The fast road of the command intake: a channel that pushes every new command row of one device.
class CommandFeed {
public:
    using RowCallback = std::function<void(Json row)>;
    // The subscription status by name ("subscribed", "channelError", "timedOut", "closed", …) and its error.
    using StatusCallback = std::function<void(QString status, std::optional<QString> error)>;

    virtual ~CommandFeed() = default;
    // Opens and subscribes a new channel; its rows and statuses go to the callbacks.
    virtual QCoro::Task<> open(QString deviceId, RowCallback onRow, StatusCallback onStatus) = 0;
    // Removes the open channel, if any; never fails.
    virtual QCoro::Task<> close() = 0;
};

} // namespace kb

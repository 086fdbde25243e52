#pragma once

#include "app/core/logfn.h"
#include "app/core/resilientstream.h"
#include "app/core/timedwaits.h"
#include "app/device/commandfeed.h"
#include "app/device/devicecommandhandler.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb {

// The intake of command rows for one device: the feed's channel pushes new rows, a poll every interval
// (and after each successful subscription) fetches every row still pending. Failed channels are replaced
// after growing delays; a sign-in or token refresh replaces the channel at once.
class CommandListener : public QObject {
    Q_OBJECT

public:
    // Subscribes `onEvent` to sign-in and token-refresh events; dropping the handle ends the subscription.
    using AuthChanges = std::function<std::unique_ptr<QObject>(std::function<void()> onEvent)>;

    struct Options {
        std::function<QCoro::Task<QList<Json>>()> pollQuery;
        LogFn log;                                 // optional
        std::function<QCoro::Task<>()> preConnect; // optional: run before every subscription
        AuthChanges authChanges;                   // optional
        std::chrono::milliseconds pollInterval = std::chrono::seconds(30);
        QList<std::chrono::milliseconds> retryDelays = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                        std::chrono::seconds(10), std::chrono::seconds(30)};
        DelayFn delay; // when empty, a timed wait that stop() and the destructor end
    };

    CommandListener(QString deviceId, std::shared_ptr<CommandFeed> feed,
                    std::shared_ptr<DeviceCommandHandler> handler, Options options,
                    QObject *parent = nullptr);
    ~CommandListener() override;

    // Begins listening; ends once the first subscription attempt has been made.
    QCoro::Task<> start();
    // Ends all activity; never fails.
    QCoro::Task<> stop();
    // Hands every pending row to the handler and yields their outcomes in order; never fails.
    QCoro::Task<QList<HandleOutcome>> pollOnce();

    int generation() const { return _generation; }
    int retryIndex() const { return _retryIndex; }
    bool isSubscribed() const { return _subscribed; }

private:
    QCoro::Task<> _connect();
    QCoro::Task<> _openChannel(int generation);
    void _onStatus(int generation, const QString &status, const std::optional<QString> &error);
    void _scheduleRetry();
    QCoro::Task<> _retryAfter(std::chrono::milliseconds delay);
    void _log(const QString &event, const std::optional<QString> &error = std::nullopt) const;

    QString _deviceId;
    std::shared_ptr<CommandFeed> _feed;
    std::shared_ptr<DeviceCommandHandler> _handler;
    Options _options;

    int _generation = 0;
    int _retryIndex = 0;
    bool _stopped = false;
    bool _retryScheduled = false;
    bool _subscribed = false;
    std::unique_ptr<QTimer> _pollTimer;
    std::unique_ptr<QObject> _authSubscription;
    TimedWaits _retryWaits;
};

} // namespace kb

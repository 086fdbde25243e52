#include "app/device/commandlistener.h"

#include "app/device/background.h"

#include <QPointer>
#include <algorithm>

namespace kb {

namespace {

const QString logChannel = QStringLiteral("device_commands");

} // namespace

CommandListener::CommandListener(QString deviceId, std::shared_ptr<CommandFeed> feed,
                                 std::shared_ptr<DeviceCommandHandler> handler, Options options,
                                 QObject *parent)
    : QObject(parent), _deviceId(std::move(deviceId)), _feed(std::move(feed)), _handler(std::move(handler)),
      _options(std::move(options)) {}

// A retry still waiting ends with its wait (see _retryAfter), touching nothing of this object.
CommandListener::~CommandListener() = default;

void CommandListener::_log(const QString &event, const std::optional<QString> &error) const {
    if (_options.log)
        _options.log(logChannel, event, error);
}

QCoro::Task<> CommandListener::start() {
    QPointer self(this);
    _stopped = false;
    if (_options.authChanges) {
        _authSubscription = _options.authChanges([this, self] {
            if (!self || _stopped)
                return;
            _log(QStringLiteral("auth changed, resubscribing"));
            _retryIndex = 0;
            runInBackground(_connect());
        });
    }
    _pollTimer = std::make_unique<QTimer>();
    _pollTimer->setInterval(_options.pollInterval);
    connect(_pollTimer.get(), &QTimer::timeout, this, [this] { runInBackground(pollOnce()); });
    _pollTimer->start();
    co_await _connect();
}

QCoro::Task<> CommandListener::_connect() {
    QPointer self(this);
    if (_stopped)
        co_return;
    const int generation = ++_generation;
    _subscribed = false;
    std::exception_ptr error;
    try {
        if (_options.preConnect)
            co_await _options.preConnect();
        if (!self)
            co_return;
        // A newer attempt or a stop took over while the session was being refreshed.
        if (_stopped || generation != _generation)
            co_return;
        co_await _openChannel(generation);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !error)
        co_return;
    _log(QStringLiteral("subscribe failed"), errorText(error));
    _scheduleRetry();
}

QCoro::Task<> CommandListener::_openChannel(int generation) {
    QPointer self(this);
    co_await _feed->close();
    if (!self)
        co_return;
    const auto onRow = [this, self, generation](Json row) {
        // Rows of a replaced channel, or after a stop, are not taken in.
        if (!self || _stopped || generation != _generation)
            return;
        runInBackground(_handler->handle(std::move(row)), [log = _options.log](std::exception_ptr error) {
            if (log)
                log(logChannel, QStringLiteral("handling failed"), errorText(error));
        });
    };
    const auto onStatus = [this, self, generation](QString status, std::optional<QString> error) {
        if (self)
            _onStatus(generation, status, error);
    };
    co_await _feed->open(_deviceId, onRow, onStatus);
}

void CommandListener::_onStatus(int generation, const QString &status, const std::optional<QString> &error) {
    if (_stopped || generation != _generation)
        return;
    _log(status, error);
    if (status == QStringLiteral("subscribed")) {
        _subscribed = true;
        _retryIndex = 0;
        runInBackground(pollOnce());
    } else if (status == QStringLiteral("channelError") || status == QStringLiteral("timedOut") ||
               status == QStringLiteral("closed")) {
        _subscribed = false;
        _scheduleRetry();
    }
}

void CommandListener::_scheduleRetry() {
    if (_stopped || _retryScheduled || _options.retryDelays.isEmpty())
        return;
    _retryScheduled = true;
    const auto position = std::min<qsizetype>(_retryIndex, _options.retryDelays.size() - 1);
    const std::chrono::milliseconds delay = _options.retryDelays[position];
    ++_retryIndex;
    _log(QStringLiteral("resubscribe in %1s")
             .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    runInBackground(_retryAfter(delay));
}

QCoro::Task<> CommandListener::_retryAfter(std::chrono::milliseconds delay) {
    QPointer self(this);
    if (_options.delay) {
        QCoro::Task<> waiting = _options.delay(delay);
        co_await std::move(waiting);
    } else {
        // A stop or the listener's end cuts the wait short; the retry is then dropped.
        QCoro::Task<bool> waiting = _retryWaits.wait(delay);
        if (const bool elapsed = co_await std::move(waiting); !elapsed)
            co_return;
    }
    if (!self)
        co_return;
    _retryScheduled = false;
    if (!_stopped && !_subscribed)
        co_await _connect();
}

QCoro::Task<QList<HandleOutcome>> CommandListener::pollOnce() {
    QPointer self(this);
    if (_stopped)
        co_return QList<HandleOutcome>{};
    std::shared_ptr<DeviceCommandHandler> handler = _handler;
    try {
        const QList<Json> rows = co_await _options.pollQuery();
        if (!self || _stopped)
            co_return QList<HandleOutcome>{};
        // Every row starts at once, in the query's order; their ends are collected in the same order.
        std::vector<QCoro::Task<HandleOutcome>> handlings;
        handlings.reserve(rows.size());
        for (const Json &row : rows)
            handlings.push_back(handler->handle(row));
        QList<HandleOutcome> outcomes;
        for (auto &handling : handlings)
            outcomes << co_await std::move(handling);
        co_return outcomes;
    } catch (...) {
        if (self)
            _log(QStringLiteral("poll failed"), errorText(std::current_exception()));
        co_return QList<HandleOutcome>{};
    }
}

QCoro::Task<> CommandListener::stop() {
    QPointer self(this);
    _stopped = true;
    _pollTimer.reset();
    _authSubscription.reset();
    ++_generation;
    _retryWaits.endAll();
    _retryScheduled = false;
    try {
        co_await _feed->close();
    } catch (...) {
    }
    if (!self)
        co_return;
}

} // namespace kb

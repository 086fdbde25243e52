#include "app/core/resilientstream.h"

#include <QTimer>
#include <array>

namespace kb {

ResilientStream::ResilientStream(StreamFactory create, ConnectionHealth *health, LogFn log, QString name,
                                 DelayFn delay)
    : _create(std::move(create)), _health(health), _logFn(std::move(log)), _name(std::move(name)),
      _delay(std::move(delay)) {}

ResilientStream::~ResilientStream() {
    stop();
}

std::chrono::milliseconds ResilientStream::retryDelay(int attempt) {
    using namespace std::chrono_literals;
    static constexpr std::array<std::chrono::milliseconds, 4> delays{2s, 5s, 10s, 30s};
    return delays[std::size_t(std::clamp(attempt, 0, int(delays.size()) - 1))];
}

void ResilientStream::start() {
    if (_started || _cancelled)
        return;
    _started = true;
    _runTry();
}

void ResilientStream::stop() {
    if (_cancelled)
        return;
    _cancelled = true;
    if (_health)
        _health->mark(_name, false);
    _tryOpen = false;
    _dropCurrent();
    _retryWaits.endAll();
}

QCoro::Task<ResilientStream::Created> ResilientStream::_guardedCreate(StreamFactory create) {
    try {
        std::unique_ptr<Stream> stream = co_await create();
        if (!stream)
            co_return Created{nullptr, QStringLiteral("no stream")};
        co_return Created{std::move(stream), {}};
    } catch (const std::exception &error) {
        co_return Created{nullptr, QString::fromUtf8(error.what())};
    } catch (...) {
        co_return Created{nullptr, QStringLiteral("unknown error")};
    }
}

void ResilientStream::_runTry() {
    const quint64 tryId = ++_try;
    _tryOpen = true;
    // If this object is gone when create finishes, the result is dropped and its stream destroyed unheard.
    QCoro::connect(_guardedCreate(_create), this,
                   [this, tryId](Created created) { _onCreated(tryId, std::move(created)); });
}

void ResilientStream::_onCreated(quint64 tryId, Created created) {
    if (tryId != _try || !_tryOpen)
        return; // cancelled while create ran: never listen to its stream
    if (!created.stream) {
        _log(QStringLiteral("create error"), created.error);
        _endTry(tryId);
        return;
    }
    _current = std::move(created.stream);
    Stream *stream = _current.get();
    connect(stream, &Stream::value, this, [this, tryId](const QVariant &value) {
        if (_cancelled || tryId != _try || !_tryOpen)
            return;
        _attempt = 0;
        if (_health)
            _health->mark(_name, false);
        emit this->value(value);
    });
    connect(stream, &Stream::error, this, [this, tryId](const QString &message) {
        if (tryId != _try || !_tryOpen)
            return;
        _log(QStringLiteral("stream error"), message);
        _endTry(tryId);
    });
    connect(stream, &Stream::finished, this, [this, tryId] { _endTry(tryId); });
    try {
        stream->start();
    } catch (const std::exception &error) {
        _log(QStringLiteral("create error"), QString::fromUtf8(error.what()));
        _endTry(tryId);
    }
}

void ResilientStream::_endTry(quint64 tryId) {
    if (tryId != _try || !_tryOpen)
        return;
    _tryOpen = false;
    _dropCurrent();
    if (_cancelled)
        return;
    if (_health)
        _health->mark(_name, true);
    const std::chrono::milliseconds delay = retryDelay(_attempt++);
    _log(QStringLiteral("retry in %1s").arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()),
         std::nullopt);
    QCoro::connect(_waitBeforeRetry(delay), this, [this, tryId](bool elapsed) {
        if (elapsed && !_cancelled && tryId == _try)
            _runTry();
    });
}

QCoro::Task<bool> ResilientStream::_waitBeforeRetry(std::chrono::milliseconds delay) {
    // Nothing of this object is touched after the wait: it may be gone by then.
    if (!_delay) {
        QCoro::Task<bool> waiting = _retryWaits.wait(delay);
        const bool elapsed = co_await std::move(waiting);
        co_return elapsed;
    }
    QCoro::Task<> waiting = _delay(delay);
    co_await std::move(waiting);
    co_return true;
}

void ResilientStream::_dropCurrent() {
    if (!_current)
        return;
    // The try may end inside one of the stream's own signals, so it is deleted later.
    Stream *stream = _current.release();
    disconnect(stream, nullptr, this, nullptr);
    stream->stop();
    stream->deleteLater();
}

void ResilientStream::_log(const QString &status, const std::optional<QString> &error) const {
    if (_logFn)
        _logFn(_name, status, error);
}

std::unique_ptr<ResilientStream> resilientStream(StreamFactory create, ConnectionHealth *health, LogFn log,
                                                 QString name, DelayFn delay) {
    return std::make_unique<ResilientStream>(std::move(create), health, std::move(log), std::move(name),
                                             std::move(delay));
}

} // namespace kb

#include "app/device/deviceservice.h"

#include "app/device/background.h"
#include "app/device/supabasecommandfeed.h"
#include "app/device/supabasecommandstore.h"
#include "supabase/authclient.h"
#include "supabase/authstate.h"

#include <QPointer>
#include <QSysInfo>
#include <stdexcept>

namespace kb {

namespace {

const QString deviceLogChannel = QStringLiteral("device");

// Research of this device that still counts as under way.
Json activeStatuses() {
    return Json::array({"planning", "approved", "researching"});
}

QString preferenceKey(const QString &userId) {
    return QStringLiteral("kb_device_id:") + userId;
}

// Holds an auth-state stream and reports only real sign-ins and token refreshes.
class AuthChangeSubscription : public QObject {
public:
    AuthChangeSubscription(supabase::AuthClient *auth, std::function<void()> onEvent)
        : _stream(auth->stateStream(this)) {
        connect(_stream.get(), &supabase::AuthStateStream::value, this,
                [this, onEvent = std::move(onEvent)](const supabase::AuthState &state) {
                    if (_replaying)
                        return;
                    if (state.event == supabase::AuthChangeEvent::signedIn ||
                        state.event == supabase::AuthChangeEvent::tokenRefreshed)
                        onEvent();
                });
        _stream->start();
        _replaying = false;
    }

private:
    std::unique_ptr<supabase::AuthStateStream> _stream;
    bool _replaying = true; // the stream first repeats the latest state, which is no change
};

} // namespace

CommandListener::AuthChanges authChangesOf(QPointer<supabase::AuthClient> auth) {
    return [auth](std::function<void()> onEvent) -> std::unique_ptr<QObject> {
        if (!auth)
            return nullptr;
        return std::make_unique<AuthChangeSubscription>(auth, std::move(onEvent));
    };
}

DeviceService::DeviceService(BackendServices backend, LogFn log, Preferences *preferences, Options options,
                             QObject *parent)
    : QObject(parent), _backend(std::move(backend)), _log(std::move(log)), _preferences(preferences),
      _options(std::move(options)),
      _deviceName(_options.deviceName.isEmpty() ? QSysInfo::machineHostName() : _options.deviceName) {}

DeviceService::~DeviceService() {
    // Commands of a service that is gone have nobody to report to: their processes end with it.
    if (_handler)
        _handler->shutDown();
    for (const auto &handler : _earlierHandlers)
        handler->shutDown();
}

QCoro::Task<> DeviceService::start() {
    QPointer self(this);
    const quint64 run = ++_runs;
    // A stop() while this start waits wins: whatever the start would still do is left undone.
    const auto superseded = [&self, this, run] { return !self || _runs != run; };
    std::exception_ptr failure;
    try {
        if (_backend.ensureFreshSession)
            co_await _backend.ensureFreshSession();
        if (superseded())
            co_return;
        const std::optional<QString> userId = _backend.userId ? _backend.userId() : std::nullopt;
        if (!userId)
            throw std::runtime_error("not signed in");
        const QString deviceId = co_await _registerDevice(*userId);
        if (superseded())
            co_return;
        _deviceId = deviceId;
        co_await _markInstalled(*userId);
        if (superseded())
            co_return;

        _store = std::make_shared<SupabaseCommandStore>(_backend.rest, _options.commandLease,
                                                        _backend.ensureFreshSession);
        CommandCollaborators collaborators = _options.commands;
        if (!collaborators.log)
            collaborators.log = _log;
        // The handler of an earlier start may still run commands; they go on to their end.
        if (_handler)
            _earlierHandlers.push_back(std::move(_handler));
        _handler = DeviceCommandHandler::create(
            deviceId, _store,
            [self](HandleOutcome) {
                if (self)
                    self->_countHandled();
            },
            [self](int running) {
                if (!self)
                    return;
                self->_running = running;
                emit self->changed();
            },
            std::move(collaborators));
        auto feed = std::make_shared<SupabaseCommandFeed>(_backend.realtime);
        CommandListener::Options listenerOptions;
        listenerOptions.pollQuery = [self, deviceId]() -> QCoro::Task<QList<Json>> {
            if (!self)
                throw std::runtime_error("the device service is gone");
            return self->_pendingCommands(deviceId);
        };
        listenerOptions.log = _log;
        listenerOptions.preConnect = _backend.ensureFreshSession;
        listenerOptions.authChanges = _options.authChanges;
        listenerOptions.pollInterval = _options.pollInterval;
        listenerOptions.retryDelays = _options.retryDelays;
        listenerOptions.delay = _options.delay;
        _listener = std::make_unique<CommandListener>(deviceId, feed, _handler, std::move(listenerOptions));
        co_await _listener->start();
        if (superseded())
            co_return;

        _heartbeat = std::make_unique<QTimer>();
        _heartbeat->setInterval(_options.heartbeat);
        connect(_heartbeat.get(), &QTimer::timeout, this, [this] { runInBackground(_touch()); });
        _heartbeat->start();
        if (!_leaseRenewal) {
            _leaseRenewal = std::make_unique<QTimer>();
            _leaseRenewal->setInterval(_options.heartbeat);
            connect(_leaseRenewal.get(), &QTimer::timeout, this, [this] { runInBackground(_renewLeases()); });
            _leaseRenewal->start();
        }
        co_await _touch();
        if (superseded())
            co_return;
        _error.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    if (superseded())
        co_return;
    if (failure) {
        _error = errorText(failure);
        if (_log)
            _log(deviceLogChannel, QStringLiteral("start failed"), _error);
    }
    emit changed();
}

QCoro::Task<QString> DeviceService::_registerDevice(QString userId) {
    const QString key = preferenceKey(userId);
    if (const std::optional<QString> stored = _preferences ? _preferences->text(key) : std::nullopt;
        stored && !stored->isEmpty()) {
        const Json row = co_await _backend.rest.from(QStringLiteral("devices"))
                             .select(QStringLiteral("id"))
                             .eq(QStringLiteral("id"), *stored)
                             .maybeSingle()
                             .execute();
        if (row.is_object())
            co_return *stored;
    }
    Json values = Json::object();
    values["name"] = toStdString(_deviceName);
    values["platform"] = "windows";
    const Json row = co_await _backend.rest.from(QStringLiteral("devices"))
                         .insert(std::move(values))
                         .select(QStringLiteral("id"))
                         .single()
                         .execute();
    const QString id = jsonText(row.at("id"));
    if (_preferences)
        _preferences->setText(key, id);
    co_return id;
}

QCoro::Task<> DeviceService::_markInstalled(QString userId) {
    Json values = Json::object();
    values["desktop_installed_at"] = toStdString(utcNowText());
    co_await _backend.rest.from(QStringLiteral("profiles"))
        .update(std::move(values))
        .eq(QStringLiteral("id"), userId)
        .isNull(QStringLiteral("desktop_installed_at"))
        .execute();
}

QCoro::Task<QList<Json>> DeviceService::_pendingCommands(QString deviceId) {
    const Json rows = co_await _backend.rest.from(QStringLiteral("device_commands"))
                          .select()
                          .eq(QStringLiteral("device_id"), deviceId)
                          .eq(QStringLiteral("status"), QStringLiteral("pending"))
                          .order(QStringLiteral("created_at"), false)
                          .execute();
    QList<Json> result;
    if (rows.is_array()) {
        for (const Json &row : rows)
            result.append(row);
    }
    co_return result;
}

QCoro::Task<> DeviceService::_renewLeases() {
    QStringList ids = _handler ? _handler->runningIds() : QStringList();
    for (const auto &handler : _earlierHandlers)
        ids << handler->runningIds();
    if (ids.isEmpty() || !_store)
        co_return;
    try {
        co_await _store->renewLeases(ids);
    } catch (...) {
        // The next renewal comes well before the lease runs out.
    }
}

QCoro::Task<> DeviceService::_failAbandonedCommands() {
    QPointer self(this);
    if (!_deviceId || !_store)
        co_return;
    // The store takes several round trips; it stays alive for them even when this service goes.
    const std::shared_ptr<SupabaseCommandStore> store = _store;
    AbandonedCommands ended;
    try {
        ended = co_await store->failAbandoned(*_deviceId);
    } catch (...) {
        co_return; // tried again with the next heartbeat
    }
    if (!self || !_log)
        co_return;
    for (const QString &id : std::as_const(ended.expired))
        _log(QStringLiteral("device_commands"), QStringLiteral("ended %1: its lease ran out").arg(id),
             std::nullopt);
    for (const QString &id : std::as_const(ended.orphaned))
        _log(QStringLiteral("device_commands"),
             QStringLiteral("ended %1: the program that ran it has ended").arg(id), std::nullopt);
}

QCoro::Task<> DeviceService::_touch() {
    QPointer self(this);
    co_await _failAbandonedCommands();
    if (!self)
        co_return;
    if (_deviceId) {
        try {
            Json values = Json::object();
            values["last_seen"] = toStdString(utcNowText());
            co_await _backend.rest.from(QStringLiteral("devices"))
                .update(std::move(values))
                .eq(QStringLiteral("id"), *_deviceId)
                .execute();
        } catch (...) {
            // The next heartbeat tries again.
        }
        if (!self)
            co_return;
    }
    co_await _refreshActiveResearch();
}

QCoro::Task<> DeviceService::_refreshActiveResearch() {
    QPointer self(this);
    if (!_deviceId)
        co_return;
    try {
        const Json rows = co_await _backend.rest.from(QStringLiteral("research_requests"))
                              .select(QStringLiteral("id"))
                              .eq(QStringLiteral("runner"), QStringLiteral("device"))
                              .eq(QStringLiteral("device_id"), *_deviceId)
                              .in(QStringLiteral("status"), activeStatuses())
                              .execute();
        if (!self || !rows.is_array())
            co_return;
        const int count = int(rows.size());
        if (count != _activeResearch) {
            _activeResearch = count;
            emit changed();
        }
    } catch (...) {
        // The count stays as it was until the next heartbeat.
    }
}

void DeviceService::_countHandled() {
    ++_handled;
    emit changed();
}

QCoro::Task<> DeviceService::stop() {
    QPointer self(this);
    ++_runs;
    _heartbeat.reset();
    _deviceId.reset();
    // Rows already on their way to the handler (a push, a poll's answer, a claim under way) are not
    // taken in either.
    if (_handler)
        _handler->stopIntake();
    if (_listener) {
        std::unique_ptr<CommandListener> listener = std::move(_listener);
        co_await listener->stop();
        if (!self)
            co_return;
    }
}

void DeviceService::dispose() {
    _heartbeat.reset();
    disconnect(this, &DeviceService::changed, nullptr, nullptr);
}

} // namespace kb

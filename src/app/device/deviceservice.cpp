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

DeviceService::~DeviceService() = default;

QCoro::Task<> DeviceService::start() {
    QPointer self(this);
    std::exception_ptr failure;
    try {
        if (_backend.ensureFreshSession)
            co_await _backend.ensureFreshSession();
        if (!self)
            co_return;
        const std::optional<QString> userId = _backend.userId ? _backend.userId() : std::nullopt;
        if (!userId)
            throw std::runtime_error("not signed in");
        const QString deviceId = co_await _registerDevice(*userId);
        if (!self)
            co_return;
        _deviceId = deviceId;
        co_await _markInstalled(*userId);
        if (!self)
            co_return;

        auto store = std::make_shared<SupabaseCommandStore>(_backend.rest);
        auto handler = DeviceCommandHandler::create(
            deviceId, store,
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
            _options.commands);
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
        _listener = std::make_unique<CommandListener>(deviceId, feed, handler, std::move(listenerOptions));
        co_await _listener->start();
        if (!self)
            co_return;

        _heartbeat = std::make_unique<QTimer>();
        _heartbeat->setInterval(_options.heartbeat);
        connect(_heartbeat.get(), &QTimer::timeout, this, [this] { runInBackground(_touch()); });
        _heartbeat->start();
        co_await _touch();
        if (!self)
            co_return;
        _error.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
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

QCoro::Task<> DeviceService::_touch() {
    QPointer self(this);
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
        if (!self)
            co_return;
        const int count = rows.is_array() ? int(rows.size()) : 0;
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
    _heartbeat.reset();
    if (_listener) {
        std::unique_ptr<CommandListener> listener = std::move(_listener);
        co_await listener->stop();
        if (!self)
            co_return;
    }
    _deviceId.reset();
}

void DeviceService::dispose() {
    _heartbeat.reset();
    disconnect(this, &DeviceService::changed, nullptr, nullptr);
}

} // namespace kb

#include "app/ui/clientframeservices.h"

#include "supabase/supabaseclient.h"

namespace kb {

ClientFrameServices::ClientFrameServices(supabase::SupabaseClient *client, Preferences *preferences,
                                         AppLog *log, KbPlatform platform, Options options, QObject *parent)
    : FrameServices(parent), _client(client), _preferences(preferences), _log(log), _platform(platform),
      _options(std::move(options)), _connections(client, _options.network, _options.realtime) {}

// The device service and the data layer go before the connections they use.
ClientFrameServices::~ClientFrameServices() {
    _device.reset();
    _backend.reset();
}

LogFn ClientFrameServices::_logFn() const {
    return _log ? _log->fn() : LogFn();
}

KbBackend *ClientFrameServices::backend() {
    if (!_backend)
        _backend = std::make_unique<SupabaseBackend>(_connections.services(), _logFn());
    return _backend.get();
}

QCoro::Task<Capabilities> ClientFrameServices::loadCapabilities() {
    return kb::loadCapabilities(_connections.rest());
}

DeviceAgent *ClientFrameServices::device() {
    if (_platform != KbPlatform::desktop)
        return nullptr;
    if (!_device) {
        DeviceService::Options options = _options.device;
        if (!options.authChanges && _client)
            options.authChanges = authChangesOf(_client->auth());
        auto service = std::make_unique<DeviceService>(_connections.services(), _logFn(), _preferences,
                                                       std::move(options));
        _device = std::make_unique<DeviceServiceAgent>(std::move(service));
    }
    return _device.get();
}

QString ClientFrameServices::logPath() const {
    return _log ? _log->path() : QString();
}

LocalAgentCheck ClientFrameServices::localAgentCheck() const {
    if (_platform != KbPlatform::desktop)
        return {};
    return
        [](QString name, QString folder) { return checkLocalAgentName(std::move(name), std::move(folder)); };
}

} // namespace kb

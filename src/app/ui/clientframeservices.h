#pragma once

#include "app/core/applog.h"
#include "app/data/clientconnections.h"
#include "app/device/preferences.h"
#include "app/ui/frameservices.h"

#include <QPointer>
#include <memory>

namespace kb {

namespace supabase {
class SupabaseClient;
}

struct ClientFrameOptions {
    QNetworkAccessManager *network = nullptr; // tests record requests through their own
    supabase::RealtimeOptions realtime;
    DeviceService::Options device;
};

// The program's frame: the data layer, capabilities and device service over the shared backend client,
// through ClientConnections.
class ClientFrameServices : public FrameServices {
    Q_OBJECT
public:
    using Options = ClientFrameOptions;

    // `preferences` (where the device id is kept) and `log` (may be null) must outlive the frame.
    ClientFrameServices(supabase::SupabaseClient *client, Preferences *preferences, AppLog *log,
                        KbPlatform platform, Options options = {}, QObject *parent = nullptr);
    ~ClientFrameServices() override;

    KbBackend *backend() override;
    QCoro::Task<Capabilities> loadCapabilities() override;
    DeviceAgent *device() override;
    QString logPath() const override;
    LocalAgentCheck localAgentCheck() const override;

    const ClientConnections &connections() const { return _connections; }

private:
    LogFn _logFn() const;

    QPointer<supabase::SupabaseClient> _client;
    Preferences *_preferences;
    AppLog *_log;
    KbPlatform _platform;
    Options _options;
    ClientConnections _connections;
    std::unique_ptr<SupabaseBackend> _backend;
    std::unique_ptr<DeviceServiceAgent> _device;
};

} // namespace kb

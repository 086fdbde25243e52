#pragma once

#include "app/device/commandfeed.h"

#include <QPointer>

namespace kb {

namespace supabase {
class RealtimeChannel;
class RealtimeClient;
} // namespace supabase

// The command feed on the backend's realtime channels: one channel per open, named
// "device-commands-<device id>-<n>", receiving the inserts into device_commands for that device.
class SupabaseCommandFeed : public CommandFeed {
public:
    explicit SupabaseCommandFeed(QPointer<supabase::RealtimeClient> realtime);
    ~SupabaseCommandFeed() override;

    QCoro::Task<> open(QString deviceId, RowCallback onRow, StatusCallback onStatus) override;
    QCoro::Task<> close() override;

    int channelsOpened() const { return _counter; }

private:
    QPointer<supabase::RealtimeClient> _realtime;
    QPointer<supabase::RealtimeChannel> _channel;
    int _counter = 0;
};

} // namespace kb

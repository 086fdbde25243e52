#include "app/device/supabasecommandfeed.h"

#include "supabase/realtimechannel.h"
#include "supabase/realtimeclient.h"

#include <stdexcept>

namespace kb {

SupabaseCommandFeed::SupabaseCommandFeed(QPointer<supabase::RealtimeClient> realtime)
    : _realtime(std::move(realtime)) {}

SupabaseCommandFeed::~SupabaseCommandFeed() {
    if (_realtime && _channel)
        _realtime->removeChannel(_channel);
}

QCoro::Task<> SupabaseCommandFeed::open(QString deviceId, RowCallback onRow, StatusCallback onStatus) {
    if (!_realtime)
        throw std::runtime_error("the realtime client is gone");
    const QString name = QStringLiteral("device-commands-%1-%2").arg(deviceId).arg(_counter++);
    supabase::RealtimeChannel *channel = _realtime->channel(name);
    supabase::PostgresChangesBinding binding;
    binding.event = QStringLiteral("INSERT");
    binding.table = QStringLiteral("device_commands");
    binding.filter = QStringLiteral("device_id=eq.") + deviceId;
    channel->onPostgresChanges(binding);
    QObject::connect(channel, &supabase::RealtimeChannel::change, channel, [onRow](int, const Json &data) {
        const auto record = data.find("record");
        if (record != data.end() && record->is_object())
            onRow(*record);
    });
    QObject::connect(channel, &supabase::RealtimeChannel::statusChanged, channel,
                     [onStatus](supabase::RealtimeStatus status, const QString &error) {
                         onStatus(supabase::realtimeStatusName(status),
                                  error.isEmpty() ? std::nullopt : std::optional<QString>(error));
                     });
    _channel = channel;
    channel->subscribe();
    co_return;
}

QCoro::Task<> SupabaseCommandFeed::close() {
    QPointer<supabase::RealtimeChannel> channel = std::exchange(_channel, nullptr);
    if (channel && _realtime)
        _realtime->removeChannel(channel);
    co_return;
}

} // namespace kb

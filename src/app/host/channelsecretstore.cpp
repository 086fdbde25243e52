#include "app/host/channelsecretstore.h"

namespace kb {

ChannelSecretStore::ChannelSecretStore(MethodChannel channel) : _channel(std::move(channel)) {}

QCoro::Task<Json> ChannelSecretStore::_call(std::string method, Json arguments) {
    try {
        QCoro::Task<Json> calling = _channel.call(method, std::move(arguments));
        Json result = co_await std::move(calling);
        co_return result;
    } catch (const MethodCallError &error) {
        throw SecretStoreError(error.what());
    }
}

QCoro::Task<std::optional<QString>> ChannelSecretStore::read(QString key) {
    QCoro::Task<Json> reading = _call("read", Json{{"key", key.toStdString()}});
    const Json value = co_await std::move(reading);
    if (value.is_null())
        co_return std::nullopt;
    if (!value.is_string())
        throw SecretStoreError("the secure store answered with something other than a text");
    co_return toQString(value.get<std::string>());
}

QCoro::Task<> ChannelSecretStore::write(QString key, QString value) {
    QCoro::Task<Json> writing =
        _call("write", Json{{"key", key.toStdString()}, {"value", value.toStdString()}});
    co_await std::move(writing);
}

QCoro::Task<> ChannelSecretStore::remove(QString key) {
    QCoro::Task<Json> removing = _call("delete", Json{{"key", key.toStdString()}});
    co_await std::move(removing);
}

} // namespace kb

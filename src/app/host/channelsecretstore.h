#pragma once

#include "app/core/secretstore.h"
#include "app/host/methodchannel.h"

namespace kb {

// SecretStore over the secure-store plug-in's channel ("kb/secure_store": read, write, delete). A failed
// call becomes a SecretStoreError; how long a caller waits is the caller's to bound.
class ChannelSecretStore : public SecretStore {
public:
    explicit ChannelSecretStore(MethodChannel channel);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QCoro::Task<Json> _call(std::string method, Json arguments);

    MethodChannel _channel;
};

} // namespace kb

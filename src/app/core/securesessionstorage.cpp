#include "app/core/securesessionstorage.h"

#include "app/core/boundedcall.h"

namespace kb {

namespace {

template <typename T>
QCoro::Task<T> bounded(QCoro::Task<T> call, std::chrono::milliseconds limit, const char *what) {
    std::optional<T> result = co_await boundedCall(std::move(call), limit);
    if (!result)
        throw SecretStoreError(std::string(what) + ": the secure store did not answer within " +
                               std::to_string(limit.count()) + " ms");
    co_return std::move(*result);
}

QCoro::Task<bool> done(QCoro::Task<> call) {
    co_await std::move(call);
    co_return true;
}

} // namespace

SecureSessionStorage::SecureSessionStorage(std::shared_ptr<SecretStore> store,
                                           std::chrono::milliseconds callLimit)
    : _store(std::move(store)), _callLimit(callLimit) {}

QCoro::Task<> SecureSessionStorage::initialize() {
    co_return;
}

QCoro::Task<bool> SecureSessionStorage::hasAccessToken() {
    const auto text =
        co_await bounded(_store->read(QString::fromLatin1(storageKey)), _callLimit, "reading the session");
    co_return text.has_value();
}

QCoro::Task<std::optional<QString>> SecureSessionStorage::accessToken() {
    co_return co_await bounded(_store->read(QString::fromLatin1(storageKey)), _callLimit,
                               "reading the session");
}

QCoro::Task<> SecureSessionStorage::persistSession(QString sessionText) {
    co_await bounded(done(_store->write(QString::fromLatin1(storageKey), std::move(sessionText))), _callLimit,
                     "storing the session");
}

QCoro::Task<> SecureSessionStorage::removePersistedSession() {
    co_await bounded(done(_store->remove(QString::fromLatin1(storageKey))), _callLimit,
                     "removing the session");
}

} // namespace kb

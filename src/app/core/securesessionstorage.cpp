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

QCoro::Task<> waitFor(std::shared_ptr<detail::CallOutcome<bool>> step) {
    if (!step->done)
        co_await qCoro(&step->settled, &detail::CallSettled::done);
}

// Starts `operation` only when `previous` has ended, and reports its own end through `step`.
template <typename T>
QCoro::Task<T> afterPrevious(std::shared_ptr<detail::CallOutcome<bool>> previous,
                             std::shared_ptr<detail::CallOutcome<bool>> step,
                             std::function<QCoro::Task<T>()> operation) {
    co_await waitFor(std::move(previous));
    std::optional<T> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await operation());
    } catch (...) {
        error = std::current_exception();
    }
    step->done = true;
    emit step->settled.done();
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*value);
}

QCoro::Task<bool> done(QCoro::Task<> call) {
    co_await std::move(call);
    co_return true;
}

} // namespace

SecureSessionStorage::SecureSessionStorage(std::shared_ptr<SecretStore> store,
                                           std::chrono::milliseconds callLimit)
    : _store(std::move(store)), _callLimit(callLimit), _lastStep(std::make_shared<Step>()) {
    _lastStep->done = true;
}

template <typename T>
QCoro::Task<T> SecureSessionStorage::_inTurn(std::function<QCoro::Task<T>()> operation, const char *what) {
    auto step = std::make_shared<Step>();
    auto previous = std::exchange(_lastStep, step);
    co_return co_await bounded(afterPrevious(std::move(previous), std::move(step), std::move(operation)),
                               _callLimit, what);
}

QCoro::Task<> SecureSessionStorage::initialize() {
    co_return;
}

QCoro::Task<bool> SecureSessionStorage::hasAccessToken() {
    const std::optional<QString> text = co_await accessToken();
    co_return text.has_value();
}

// Each operation is a named function before the await, never a lambda written inside the co_await
// expression: g++ 12.2 destroys a capturing closure made in an awaited expression twice when that
// expression ends (here its captured store and text; clang 14 destroys it once). A closure named
// first, or a task or argument temporary in the expression, is destroyed once.
QCoro::Task<std::optional<QString>> SecureSessionStorage::accessToken() {
    std::function<QCoro::Task<std::optional<QString>>()> read = [store = _store] {
        return store->read(QString::fromLatin1(storageKey));
    };
    co_return co_await _inTurn(std::move(read), "reading the session");
}

QCoro::Task<> SecureSessionStorage::persistSession(QString sessionText) {
    std::function<QCoro::Task<bool>()> write = [store = _store, sessionText] {
        return done(store->write(QString::fromLatin1(storageKey), sessionText));
    };
    co_await _inTurn(std::move(write), "storing the session");
}

QCoro::Task<> SecureSessionStorage::removePersistedSession() {
    std::function<QCoro::Task<bool>()> remove = [store = _store] {
        return done(store->remove(QString::fromLatin1(storageKey)));
    };
    co_await _inTurn(std::move(remove), "removing the session");
}

QCoro::Task<> SecureSessionStorage::settled() {
    co_await waitFor(_lastStep);
}

} // namespace kb

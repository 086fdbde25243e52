#pragma once

#include <QObject>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace kb {

namespace detail {

class CallSettled : public QObject {
    Q_OBJECT
signals:
    void done();
};

template <typename T> struct CallOutcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    CallSettled settled;
};

// Runs the call to its end, even past the caller's limit, and reports through the shared outcome.
template <typename T> QCoro::Task<> relayCall(QCoro::Task<T> call, std::shared_ptr<CallOutcome<T>> outcome) {
    try {
        outcome->value.emplace(co_await std::move(call));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    emit outcome->settled.done();
}

} // namespace detail

// Waits for `call` at most `limit`. Yields its value, or nothing when the limit passed first (the call
// then goes on unobserved); the call's own failure passes on.
template <typename T>
QCoro::Task<std::optional<T>> boundedCall(QCoro::Task<T> call, std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<detail::CallOutcome<T>>();
    detail::relayCall(std::move(call), outcome);
    if (!outcome->done)
        co_await qCoro(&outcome->settled, &detail::CallSettled::done, limit);
    if (!outcome->done)
        co_return std::nullopt;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(outcome->value);
}

} // namespace kb

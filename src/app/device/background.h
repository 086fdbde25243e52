#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <qcoro/qcorotask.h>

namespace kb {

// The text of an error, for results and the log.
QString errorText(std::exception_ptr error);

namespace detail {
template <typename T>
QCoro::Task<> runGuarded(QCoro::Task<T> task, std::function<void(std::exception_ptr)> onError) {
    try {
        co_await std::move(task);
    } catch (...) {
        if (onError)
            onError(std::current_exception());
    }
}
} // namespace detail

// Lets a task run to its end with nobody waiting for it; a failure goes to `onError`, or nowhere.
template <typename T>
void runInBackground(QCoro::Task<T> task, std::function<void(std::exception_ptr)> onError = {}) {
    detail::runGuarded(std::move(task), std::move(onError));
}

} // namespace kb

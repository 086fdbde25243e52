#pragma once

#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>

// QCoro::waitFor loses an exception thrown by the task (its loop then never ends); this variant hands
// it back to the test.
namespace testing {

template <typename T> QCoro::Task<std::optional<T>> catching(QCoro::Task<T> task, std::exception_ptr *error) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
        co_return std::nullopt;
    }
}

inline QCoro::Task<bool> catchingVoid(QCoro::Task<> task, std::exception_ptr *error) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

template <typename T> T waitFor(QCoro::Task<T> task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(catchingVoid(std::move(task), &error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result = QCoro::waitFor(catching(std::move(task), &error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace testing

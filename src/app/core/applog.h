#pragma once

#include "app/core/logfn.h"

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <thread>

template <typename T> class QPromise;

namespace kb {

class AppLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program's diagnostic file: one cleaned line per event, kept short by trimming to its newest lines.
// Callers pay for cleaning and one queue entry; the file work runs in call order on the log's own I/O
// thread, so a slow disk never stalls the UI. Failures are swallowed: the log is a convenience.
// Waking a sleeping thread is a system call that costs a caller several times what the rest of a call
// does, so while lines keep coming the thread looks for them by itself every few milliseconds, and a
// caller wakes it only for the first line after a quiet second, or when it waits for its line.
class AppLog {
public:
    static constexpr int keptLines = 500;
    static constexpr int trimInterval = 50;
    static constexpr const char *fileName = "kb-app.log";

    // Opens the log in the per-user application data folder (or in `folder` when given), creating the
    // folder, and trims the file before it yields. Throws AppLogError when the folder cannot be made.
    static QCoro::Task<std::unique_ptr<AppLog>> open(QString folder = {});

    // Waits for the queued file work before it returns, so no accepted line is lost.
    ~AppLog();
    AppLog(const AppLog &) = delete;
    AppLog &operator=(const AppLog &) = delete;

    // Queues one line and returns at once.
    void call(const QString &channel, const QString &status,
              const std::optional<QString> &error = std::nullopt);
    // The log as a function value for collaborators. The log must outlive its users (it lives for the run).
    LogFn fn();

    // Queues one line; completes when it has been written or given up.
    QCoro::Task<> write(QString channel, QString status, std::optional<QString> error = std::nullopt);
    // Queues a trim behind every pending write; completes when it has run.
    QCoro::Task<> trim();

    QString path() const { return _path; }

private:
    struct Operation {
        QByteArray line; // empty for a trim
        std::shared_ptr<QPromise<void>> done;
    };

    AppLog(QString folder, QString path);

    QByteArray _line(const QString &channel, const QString &status,
                     const std::optional<QString> &error) const;
    void _enqueue(Operation operation);
    void _run();
    void _append(const QByteArray &line);
    void _trim();

    const QString _folder;
    const QString _path;
    std::int64_t _writes = 0; // touched only by the I/O thread

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Operation> _queue;
    bool _stopping = false;
    bool _sleeping = false;  // the I/O thread waits for work
    bool _deepSleep = false; // ... and, after a quiet while, no longer looks by itself
    std::thread _worker;
};

} // namespace kb

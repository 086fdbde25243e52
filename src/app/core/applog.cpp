#include "app/core/applog.h"

#include "app/core/logtext.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <qcoro/qcorofuture.h>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kb {

namespace {

void appendDigits(QByteArray &out, unsigned value, int digits) {
    char buffer[8];
    for (int i = digits - 1; i >= 0; --i, value /= 10)
        buffer[i] = char('0' + value % 10);
    out.append(buffer, digits);
}

// UTC ISO 8601 with milliseconds, and microseconds when they are not zero.
void appendTimestamp(QByteArray &out) {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto days = floor<std::chrono::days>(now);
    const year_month_day date(days);
    const hh_mm_ss time(now - days);
    const auto micros = unsigned(time.subseconds().count());
    appendDigits(out, unsigned(int(date.year())), 4);
    out.append('-');
    appendDigits(out, unsigned(date.month()), 2);
    out.append('-');
    appendDigits(out, unsigned(date.day()), 2);
    out.append('T');
    appendDigits(out, unsigned(time.hours().count()), 2);
    out.append(':');
    appendDigits(out, unsigned(time.minutes().count()), 2);
    out.append(':');
    appendDigits(out, unsigned(time.seconds().count()), 2);
    out.append('.');
    appendDigits(out, micros / 1000, 3);
    if (micros % 1000 != 0)
        appendDigits(out, micros % 1000, 3);
    out.append('Z');
}

void syncToDisk(QFile &file) {
#ifdef Q_OS_WIN
    _commit(file.handle());
#else
    ::fdatasync(file.handle());
#endif
}

} // namespace

QCoro::Task<std::unique_ptr<AppLog>> AppLog::open(QString folder) {
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        throw AppLogError("no application data folder");
    if (!QDir().mkpath(folder))
        throw AppLogError("cannot create the log folder");
    std::unique_ptr<AppLog> log(
        new AppLog(folder, QDir::toNativeSeparators(folder + u'/' + QLatin1String(fileName))));
    co_await log->trim();
    co_return log;
}

AppLog::AppLog(QString folder, QString path)
    : _folder(std::move(folder)), _path(std::move(path)), _worker([this] { _run(); }) {}

AppLog::~AppLog() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _worker.join();
}

void AppLog::call(const QString &channel, const QString &status, const std::optional<QString> &error) {
    _enqueue({_line(channel, status, error), nullptr});
}

LogFn AppLog::fn() {
    return [this](const QString &channel, const QString &status, const std::optional<QString> &error) {
        call(channel, status, error);
    };
}

QCoro::Task<> AppLog::write(QString channel, QString status, std::optional<QString> error) {
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    const QFuture<void> finished = done->future();
    _enqueue({_line(channel, status, error), std::move(done)});
    co_await qCoro(finished).waitForFinished();
}

QCoro::Task<> AppLog::trim() {
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    const QFuture<void> finished = done->future();
    _enqueue({QByteArray(), std::move(done)});
    co_await qCoro(finished).waitForFinished();
}

QByteArray AppLog::_line(const QString &channel, const QString &status,
                         const std::optional<QString> &error) const {
    // A cleaned text is at most logTextLimit + 3 code units of up to three bytes each (a redaction can
    // make a short text longer, which only costs a second allocation).
    const auto room = [](const QString &text) { return 3 * std::min(text.size(), logTextLimit + 3); };
    QByteArray line;
    line.reserve(64 + room(channel) + room(status) + (error ? room(*error) : 0));
    appendTimestamp(line);
    line.append(" channel=", 9);
    appendCleanLogText(line, channel);
    line.append(" status=", 8);
    appendCleanLogText(line, status);
    if (error) {
        line.append(" error=", 7);
        appendCleanLogText(line, *error);
    }
    line.append('\n');
    return line;
}

namespace {

// How often the I/O thread looks for new lines while the log is in use, and after how long without a
// line it stops looking and waits to be woken.
constexpr auto lookInterval = std::chrono::milliseconds(2);
constexpr auto quietAfter = std::chrono::seconds(1);

} // namespace

void AppLog::_enqueue(Operation operation) {
    const bool awaited = operation.done != nullptr;
    bool wake;
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(std::move(operation));
        wake = _sleeping && (_deepSleep || awaited);
    }
    if (wake)
        _wake.notify_one();
}

void AppLog::_run() {
    auto lastWork = std::chrono::steady_clock::now();
    for (;;) {
        Operation operation;
        {
            std::unique_lock lock(_mutex);
            while (!_stopping && _queue.empty()) {
                _sleeping = true;
                _deepSleep = std::chrono::steady_clock::now() - lastWork >= quietAfter;
                if (_deepSleep)
                    _wake.wait(lock);
                else
                    _wake.wait_for(lock, lookInterval);
                _sleeping = false;
                _deepSleep = false;
            }
            if (_queue.empty())
                return;
            operation = std::move(_queue.front());
            _queue.pop_front();
        }
        if (operation.line.isEmpty())
            _trim();
        else
            _append(operation.line);
        if (operation.done)
            operation.done->finish();
        lastWork = std::chrono::steady_clock::now();
    }
}

void AppLog::_append(const QByteArray &line) {
    // The folder may have been deleted while the program runs.
    if (!QDir().mkpath(_folder))
        return;
    QFile file(_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    if (file.write(line) != line.size() || !file.flush())
        return;
    syncToDisk(file);
    file.close();
    if (++_writes % trimInterval == 0)
        _trim();
}

void AppLog::_trim() {
    QFile file(_path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    file.close();

    QList<QByteArrayView> lines;
    qsizetype start = 0;
    while (start < content.size()) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        QByteArrayView line(content.constData() + start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    if (lines.size() <= keptLines)
        return;

    QByteArray kept;
    kept.reserve(content.size());
    for (qsizetype i = lines.size() - keptLines; i < lines.size(); ++i) {
        kept += lines[i];
        kept += '\n';
    }
    // Replaced as a whole or not at all, so a failed trim leaves the file as it was.
    QSaveFile replacement(_path);
    if (!replacement.open(QIODevice::WriteOnly) || replacement.write(kept) != kept.size())
        return;
    replacement.commit();
}

} // namespace kb

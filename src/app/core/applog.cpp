#include "app/core/applog.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <qcoro/qcorofuture.h>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kb {

namespace {

const QString redacted = QStringLiteral("[redacted]");

// A compact JSON Web Token: every JSON object text starting with {" and a letter encodes to "eyJ".
const QRegularExpression &jwtPattern() {
    static const QRegularExpression re(QStringLiteral("eyJ[A-Za-z0-9_-]{8,}(?:\\.[A-Za-z0-9_-]+)*"));
    return re;
}

// A publishable or secret key of the backend service.
const QRegularExpression &apiKeyPattern() {
    static const QRegularExpression re(QStringLiteral("sb_(?:publishable|secret)_[A-Za-z0-9_-]+"));
    return re;
}

// A credential key word that is followed by a separator.
const QRegularExpression &keyWordPattern() {
    static const QRegularExpression re(
        QStringLiteral("(?:apikey|access_token|refresh_token|authorization|bearer)(?=[=:\"\\s])"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

bool isSeparator(QChar c) {
    return c == u'=' || c == u':' || c == u'"' || c.isSpace();
}
bool isValueChar(QChar c) {
    return !c.isSpace() && c != u',' && c != u'"' && c != u'}';
}

// Replaces the value that follows a key word and one to three separators; the key word and the
// separators stay. A value may itself be a key word ("Authorization: Bearer <token>"), so the value
// after it is redacted too: a key word inside an earlier value still counts, which a plain
// capture-and-replace would miss (PCRE2 has no variable-length look-behind).
QString redactKeyWordValues(const QString &text) {
    std::vector<qsizetype> starts;
    auto it = keyWordPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const qsizetype end = match.capturedEnd();
        qsizetype separators = 0;
        while (separators < 3 && end + separators < text.size() && isSeparator(text[end + separators]))
            ++separators;
        // As many separators as possible, giving back one when no value would follow.
        for (qsizetype n = separators; n >= 1; --n) {
            if (end + n < text.size() && isValueChar(text[end + n])) {
                starts.push_back(end + n);
                break;
            }
        }
    }
    if (starts.empty())
        return text;
    std::sort(starts.begin(), starts.end());

    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (const qsizetype start : starts) {
        if (start < copied)
            continue;
        qsizetype end = start;
        while (end < text.size() && isValueChar(text[end]))
            ++end;
        out.append(QStringView(text).sliced(copied, start - copied));
        out.append(redacted);
        copied = end;
    }
    out.append(QStringView(text).sliced(copied));
    return out;
}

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

// Collapses white-space runs to one blank and trims; a text that needs neither is shared, not copied.
QString collapseWhiteSpace(const QString &text) {
    bool previousSpace = true;
    for (const QChar c : text) {
        const bool space = c.isSpace();
        if (space && (previousSpace || c != u' '))
            return text.simplified();
        previousSpace = space;
    }
    return previousSpace && !text.isEmpty() ? text.simplified() : text;
}

void syncToDisk(QFile &file) {
#ifdef Q_OS_WIN
    _commit(file.handle());
#else
    ::fdatasync(file.handle());
#endif
}

} // namespace

QString AppLog::_clean(const QString &text) {
    QString cleaned = collapseWhiteSpace(text);
    if (cleaned.contains(QLatin1String("eyJ")))
        cleaned.replace(jwtPattern(), redacted);
    if (cleaned.contains(QLatin1String("sb_")))
        cleaned.replace(apiKeyPattern(), redacted);
    cleaned = redactKeyWordValues(cleaned);
    if (cleaned.size() > maxTextLength) {
        cleaned.truncate(maxTextLength);
        cleaned.append(QLatin1String("..."));
    }
    return cleaned;
}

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
    QByteArray line;
    line.reserve(64 + 3 * (channel.size() + status.size() + (error ? error->size() : 0)));
    appendTimestamp(line);
    line += " channel=";
    line += _clean(channel).toUtf8();
    line += " status=";
    line += _clean(status).toUtf8();
    if (error) {
        line += " error=";
        line += _clean(*error).toUtf8();
    }
    line += '\n';
    return line;
}

void AppLog::_enqueue(Operation operation) {
    bool wake;
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(std::move(operation));
        wake = _idle;
    }
    // A busy I/O thread takes the line on its next round; waking it costs a system call.
    if (wake)
        _wake.notify_one();
}

void AppLog::_run() {
    for (;;) {
        Operation operation;
        {
            std::unique_lock lock(_mutex);
            _idle = true;
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            _idle = false;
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

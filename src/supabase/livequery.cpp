#include "supabase/livequery.h"

#include "supabase/realtimeclient.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <optional>

namespace kb::supabase {

namespace {

struct Loaded {
    QByteArray answer;
    QString error;
};

QCoro::Task<Loaded> loadRows(PostgrestQuery query) {
    try {
        // Awaited in its own statement: g++ 12 miscompiles co_await inside a braced initialiser.
        QByteArray answer = co_await query.executeText();
        co_return Loaded{std::move(answer), QString()};
    } catch (const std::exception &error) {
        co_return Loaded{QByteArray(), QString::fromUtf8(error.what())};
    }
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr qint64 daysFromCivil(qint64 year, unsigned month, unsigned day) {
    year -= month <= 2;
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + qint64(dayOfEra) - 719468;
}

bool readDigits(std::string_view text, std::size_t at, std::size_t count, int &value) {
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The form the database writes, "YYYY-MM-DD hh:mm:ss[.ffffff](Z|+hh[:mm])" with "T" or a space, read
// without QDateTime (a list of thousands of rows is ordered by it); none for any other form.
std::optional<qint64> backendTimestamp(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != ' ') || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
        !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::size_t at = 19;
    qint64 micros = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (digits < 6)
                micros = micros * 10 + (text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0)
            return std::nullopt;
        for (; digits < 6; ++digits)
            micros *= 10;
    }
    qint64 offsetSeconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        int offsetHours = 0, offsetMinutes = 0;
        if (!readDigits(text, at + 1, 2, offsetHours))
            return std::nullopt;
        at += 3;
        if (at < text.size() && text[at] == ':')
            ++at;
        if (at < text.size()) {
            if (!readDigits(text, at, 2, offsetMinutes))
                return std::nullopt;
            at += 2;
        }
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt; // no zone: local time, left to QDateTime
    }
    if (at != text.size())
        return std::nullopt;
    const qint64 seconds =
        daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
    return (seconds - offsetSeconds) * 1000000 + micros;
}

std::atomic<quint64> channelCounter{0};

} // namespace

LiveQuery::LiveQuery(PostgrestClient rest, RealtimeClient *realtime, LiveQuerySpec spec, LiveQueryRows *rows,
                     QObject *parent)
    : QObject(parent), _rest(std::move(rest)), _realtime(realtime), _spec(std::move(spec)),
      _primaryKey(_spec.primaryKey.toStdString()), _rows(rows) {}

LiveQuery::~LiveQuery() {
    stop();
}

void LiveQuery::start() {
    if (_started || _stopped || !_realtime)
        return;
    _started = true;
    _channel = _realtime->channel(QStringLiteral("live:%1:%2").arg(_spec.table).arg(++channelCounter));
    PostgresChangesBinding binding{QStringLiteral("*"), QStringLiteral("public"), _spec.table, QString()};
    if (!_spec.filterColumn.isEmpty())
        binding.filter = _spec.filterColumn + QStringLiteral("=eq.") + _spec.filterValue;
    _channel->onPostgresChanges(binding);
    if (!_spec.filterColumn.isEmpty()) {
        // A delete carries only the primary key, so the filter column cannot match it on the server;
        // deletes are taken unfiltered and applied only to rows of this list.
        _channel->onPostgresChanges(
            {QStringLiteral("DELETE"), QStringLiteral("public"), _spec.table, QString()});
    }
    connect(_channel, &RealtimeChannel::statusChanged, this, &LiveQuery::_onStatus);
    connect(_channel, &RealtimeChannel::change, this, [this](int, const Json &data) { _onChange(data); });
    _channel->subscribe();
}

void LiveQuery::stop() {
    if (_stopped)
        return;
    _stopped = true;
    ++_loadGeneration;
    if (_channel) {
        _channel->disconnect(this);
        if (_realtime)
            _realtime->removeChannel(_channel);
    }
    _channel = nullptr;
}

void LiveQuery::_onStatus(RealtimeStatus status, const QString &error) {
    if (_stopped)
        return;
    switch (status) {
    case RealtimeStatus::subscribed:
        _load();
        break;
    case RealtimeStatus::channelError:
    case RealtimeStatus::timedOut:
        _fail(realtimeStatusName(status) + (error.isEmpty() ? QString() : QStringLiteral(": ") + error));
        break;
    case RealtimeStatus::closed:
        stop();
        emit ended();
        break;
    }
}

QCoro::Task<> LiveQuery::_load() {
    QPointer<LiveQuery> self(this);
    PostgrestQuery query = _rest.from(_spec.table).select();
    if (!_spec.filterColumn.isEmpty())
        query.eq(_spec.filterColumn, _spec.filterValue);
    query.order(_spec.orderColumn);
    const quint64 generation = ++_loadGeneration;
    _loading = true;
    _duringLoad.clear();
    Loaded loaded = co_await loadRows(std::move(query));
    if (!self)
        co_return;
    _onLoaded(generation, std::move(loaded.answer), loaded.error);
}

void LiveQuery::_onLoaded(quint64 generation, QByteArray answer, QString error) {
    if (_stopped || generation != _loadGeneration)
        return;
    _loading = false;
    if (!error.isEmpty()) {
        _fail(error);
        return;
    }
    std::vector<Json> replay;
    replay.swap(_duringLoad);
    try {
        _rows->reset(answer);
        answer.clear(); // the text of a large list is let go before the changes are replayed
        // Changes that arrived while the read ran may or may not be in its result; applying them again is
        // harmless because every change is keyed by the primary key.
        for (const Json &data : replay)
            _apply(data);
    } catch (const std::exception &failure) {
        _fail(QString::fromUtf8(failure.what()));
        return;
    }
    _loaded = true;
    emit loaded();
}

void LiveQuery::_onChange(const Json &data) {
    if (_stopped)
        return;
    if (_loading)
        _duringLoad.push_back(data);
    if (!_loaded)
        return;
    bool applied = false;
    try {
        applied = _apply(data);
    } catch (const std::exception &failure) {
        _fail(QString::fromUtf8(failure.what()));
        return;
    }
    if (applied)
        emit changed();
}

bool LiveQuery::_apply(const Json &data) {
    const std::string type = data.value("type", std::string());
    const bool removing = type == "DELETE";
    const char *recordKey = removing ? "old_record" : "record";
    const auto record = data.find(recordKey);
    if (record == data.end() || !record->is_object())
        return false;
    const auto key = record->find(_primaryKey);
    if (key == record->end() || key->is_null())
        return false;
    if (removing || !_matchesFilter(*record))
        return _rows->remove(*key);
    if (type != "INSERT" && type != "UPDATE")
        return false;
    _rows->put(*record);
    return true;
}

bool LiveQuery::_matchesFilter(const Json &record) const {
    if (_spec.filterColumn.isEmpty())
        return true;
    auto it = record.find(_spec.filterColumn.toStdString());
    return it != record.end() && !it->is_null() && jsonText(*it) == _spec.filterValue;
}

void LiveQuery::_fail(const QString &message) {
    stop();
    emit error(message);
}

LiveOrderKey liveOrderKey(std::string_view text) {
    if (const std::optional<qint64> micros = backendTimestamp(text))
        return micros;
    const QString written = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const QDateTime time = QDateTime::fromString(written, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    static const QRegularExpression fraction(QStringLiteral("\\d:\\d\\d\\.(\\d+)"));
    qint64 extraMicros = 0;
    if (const auto match = fraction.match(written); match.hasMatch())
        extraMicros = match.captured(1).mid(3, 3).leftJustified(3, QLatin1Char('0')).toLongLong();
    return time.toMSecsSinceEpoch() * 1000 + extraMicros;
}

LiveOrderKey liveOrderKey(const Json &value) {
    if (!value.is_string())
        return std::nullopt;
    return liveOrderKey(std::string_view(value.get_ref<const std::string &>()));
}

} // namespace kb::supabase

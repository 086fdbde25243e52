#include "supabase/livequery.h"

#include "supabase/realtimeclient.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <optional>

namespace kb::supabase {

namespace {

struct Loaded {
    Json rows;
    QString error;
};

QCoro::Task<Loaded> loadRows(PostgrestQuery query) {
    try {
        // Awaited in its own statement: g++ 12 miscompiles co_await inside a braced initialiser.
        Json rows = co_await query.execute();
        co_return Loaded{std::move(rows), QString()};
    } catch (const std::exception &error) {
        co_return Loaded{Json(), QString::fromUtf8(error.what())};
    }
}

// Microseconds since the epoch; the database writes six fractional digits, QDateTime keeps three.
std::optional<qint64> timestampKey(const Json &value) {
    if (!value.is_string())
        return std::nullopt;
    const QString text = toQString(value.get<std::string>());
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    static const QRegularExpression fraction(QStringLiteral("\\d:\\d\\d\\.(\\d+)"));
    qint64 extraMicros = 0;
    if (const auto match = fraction.match(text); match.hasMatch())
        extraMicros = match.captured(1).mid(3, 3).leftJustified(3, QLatin1Char('0')).toLongLong();
    return time.toMSecsSinceEpoch() * 1000 + extraMicros;
}

std::atomic<quint64> channelCounter{0};

} // namespace

LiveQuery::LiveQuery(PostgrestClient rest, RealtimeClient *realtime, LiveQuerySpec spec, QObject *parent)
    : QObject(parent), _rest(std::move(rest)), _realtime(realtime), _spec(std::move(spec)) {}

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
    _onLoaded(generation, std::move(loaded.rows), loaded.error);
}

void LiveQuery::_onLoaded(quint64 generation, Json rows, QString error) {
    if (_stopped || generation != _loadGeneration)
        return;
    _loading = false;
    if (!error.isEmpty()) {
        _fail(error);
        return;
    }
    if (!rows.is_array()) {
        _fail(QStringLiteral("The REST service answered without a list of rows"));
        return;
    }
    _rows = std::move(rows);
    // Changes that arrived while the read ran may or may not be in its result; applying them again is
    // harmless because every change is keyed by the primary key.
    std::vector<Json> replay;
    replay.swap(_duringLoad);
    for (const Json &data : replay)
        _apply(data);
    sortNewestFirst(_rows, _spec.orderColumn);
    _loaded = true;
    emit value(_rows);
}

void LiveQuery::_onChange(const Json &data) {
    if (_stopped)
        return;
    if (_loading)
        _duringLoad.push_back(data);
    if (!_loaded)
        return;
    if (_apply(data)) {
        sortNewestFirst(_rows, _spec.orderColumn);
        emit value(_rows);
    }
}

bool LiveQuery::_apply(const Json &data) {
    const std::string key = _spec.primaryKey.toStdString();
    const std::string type = data.value("type", std::string());
    const bool removing = type == "DELETE";
    const char *recordKey = removing ? "old_record" : "record";
    if (!data.contains(recordKey) || !data[recordKey].is_object())
        return false;
    const Json &record = data[recordKey];
    if (!record.contains(key))
        return false;
    auto existing = std::find_if(_rows.begin(), _rows.end(), [&](const Json &row) {
        return row.is_object() && row.contains(key) && row[key] == record[key];
    });
    if (removing || !_matchesFilter(record)) {
        if (existing == _rows.end())
            return false;
        _rows.erase(existing);
        return true;
    }
    if (type != "INSERT" && type != "UPDATE")
        return false;
    if (existing != _rows.end())
        *existing = record;
    else
        _rows.push_back(record);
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

void LiveQuery::sortNewestFirst(Json &rows, const QString &column) {
    const std::string name = column.toStdString();
    std::vector<std::pair<std::optional<qint64>, Json>> keyed;
    keyed.reserve(rows.size());
    for (Json &row : rows)
        keyed.emplace_back(row.is_object() && row.contains(name) ? timestampKey(row[name]) : std::nullopt,
                           std::move(row));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (!a.first || !b.first)
            return a.first.has_value() && !b.first.has_value();
        return *a.first > *b.first;
    });
    rows = Json::array();
    for (auto &[key, row] : keyed)
        rows.push_back(std::move(row));
}

} // namespace kb::supabase

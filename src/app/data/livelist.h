#pragma once

// A live query as a Stream of records. The records are kept here, keyed by primary key in the list's
// order: a REST read is read straight from its text into records, and each change of the feed turns one
// row into a record and puts it in its place, so a change costs one row, not the whole list. Every value
// is the whole ordered list (its records are shared, not copied) and, after a single change, that
// change, so that list models can apply it as one row's insert, removal, move or data change. A row
// that fails to read fails the stream, so the resilient stream around it reconnects until the row is
// mended.

#include "app/core/stream.h"
#include "app/data/liverows.h"
#include "app/data/models.h"
#include "supabase/livequery.h"

#include "json/json.h"
#include <QHash>
#include <QList>
#include <QVariant>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace kb {

// The primary key and order key of every row of a REST answer (the JSON text of an array of objects),
// in the answer's order. Throws JsonParseError for malformed text, RowParseError for an answer that is
// not a list of objects with a key.
struct LiveRowKey {
    QString key;
    supabase::LiveOrderKey order;
};
std::vector<LiveRowKey> readLiveRowKeys(const QByteArray &answer, const std::string &primaryKey,
                                        const std::string &orderColumn);

// A live query's rows kept as stream values.
class LiveListRows : public supabase::LiveQueryRows {
public:
    // The whole list, with the last change when withChange.
    virtual QVariant value(bool withChange) const = 0;
};

// The rows of a live list as records: Record has an id, fromJson for one row, and readRows reads a REST
// answer of them. The records stand newest first by the order column, which they need not keep.
template <typename Record> class LiveRecords final : public LiveListRows {
public:
    LiveRecords(const QString &primaryKey, const QString &orderColumn)
        : _primaryKey(primaryKey.toStdString()), _orderColumn(orderColumn.toStdString()) {}

    const QList<Record> &records() const { return _records; }
    const std::optional<LiveRowChange> &lastChange() const { return _lastChange; }
    // The row of a key, or -1.
    qsizetype indexOf(const QString &key) const {
        const auto order = _orderOfKey.constFind(key);
        if (order == _orderOfKey.constEnd())
            return -1;
        // The row stands among the rows of its order key; those are few (usually one).
        const auto [first, last] =
            std::equal_range(_order.begin(), _order.end(), *order, supabase::liveOrderBefore);
        for (auto at = first; at != last; ++at) {
            const qsizetype index = at - _order.begin();
            if (_keys[index] == key)
                return index;
        }
        return -1;
    }

    void reset(const QByteArray &answer) override {
        QList<Record> records =
            readRows<Record>(std::string_view(answer.constData(), std::size_t(answer.size())));
        std::vector<LiveRowKey> keys = readLiveRowKeys(answer, _primaryKey, _orderColumn);
        if (keys.size() != std::size_t(records.size()))
            throw RowParseError(QStringLiteral("rows"), QStringLiteral("rows and keys differ in number"));
        // The service orders the rows itself; they are put in this list's order only where it differs
        // (ties keep the answer's order).
        const auto before = [&](qsizetype a, qsizetype b) {
            return supabase::liveOrderBefore(keys[a].order, keys[b].order);
        };
        bool ordered = true;
        for (std::size_t i = 1; i < keys.size() && ordered; ++i)
            ordered = !before(qsizetype(i), qsizetype(i - 1));
        std::vector<qsizetype> order(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = qsizetype(i);
        if (!ordered)
            std::stable_sort(order.begin(), order.end(), before);

        _records.clear();
        _records.reserve(records.size());
        _keys.clear();
        _keys.reserve(records.size());
        _order.clear();
        _order.reserve(keys.size());
        _orderOfKey.clear();
        _orderOfKey.reserve(qsizetype(keys.size()));
        for (qsizetype at : order) {
            _records.append(std::move(records[at]));
            _keys.append(std::move(keys[std::size_t(at)].key));
            _order.push_back(keys[std::size_t(at)].order);
            _orderOfKey.insert(_keys.constLast(), _order.back());
        }
        _lastChange.reset();
    }

    void put(const Json &row) override {
        const QString key = jsonText(row.at(_primaryKey));
        const auto orderValue = row.find(_orderColumn);
        const supabase::LiveOrderKey order =
            orderValue == row.end() ? std::nullopt : supabase::liveOrderKey(*orderValue);
        Record record = Record::fromJson(row);
        const qsizetype from = indexOf(key);
        qsizetype to = from;
        if (from < 0) {
            // A new row goes after every row that does not stand after it (ties in arrival order).
            to = std::upper_bound(_order.begin(), _order.end(), order, supabase::liveOrderBefore) -
                 _order.begin();
            _records.insert(to, std::move(record));
            _keys.insert(to, key);
            _order.insert(_order.begin() + to, order);
        } else {
            // A row whose time changed goes where a stable sort would put it: after the rows of its new
            // time when it moved up, before them when it moved down.
            const supabase::LiveOrderKey old = _order[std::size_t(from)];
            if (supabase::liveOrderBefore(order, old)) {
                to = std::upper_bound(_order.begin(), _order.begin() + from, order,
                                      supabase::liveOrderBefore) -
                     _order.begin();
            } else if (supabase::liveOrderBefore(old, order)) {
                to = std::lower_bound(_order.begin() + from + 1, _order.end(), order,
                                      supabase::liveOrderBefore) -
                     _order.begin() - 1;
            }
            _records[from] = std::move(record);
            if (to != from) {
                _records.move(from, to);
                _keys.move(from, to);
                _order.erase(_order.begin() + from);
                _order.insert(_order.begin() + to, order);
            } else {
                _order[std::size_t(from)] = order;
            }
        }
        _orderOfKey.insert(key, order);
        _lastChange = LiveRowChange{key, from, to};
    }

    bool remove(const Json &keyValue) override {
        const QString key = jsonText(keyValue);
        const qsizetype from = indexOf(key);
        if (from < 0)
            return false;
        _records.remove(from);
        _keys.remove(from);
        _order.erase(_order.begin() + from);
        _orderOfKey.remove(key);
        _lastChange = LiveRowChange{key, from, -1};
        return true;
    }

    QVariant value(bool withChange) const override {
        return QVariant::fromValue(LiveRows<Record>{_records, withChange ? _lastChange : std::nullopt});
    }

private:
    std::string _primaryKey;
    std::string _orderColumn;
    QList<Record> _records;
    QList<QString> _keys;                       // beside the records, in their order
    std::vector<supabase::LiveOrderKey> _order; // likewise; descending by liveOrderBefore
    QHash<QString, supabase::LiveOrderKey> _orderOfKey;
    std::optional<LiveRowChange> _lastChange;
};

class LiveList final : public Stream {
    Q_OBJECT
public:
    LiveList(supabase::PostgrestClient rest, supabase::RealtimeClient *realtime, supabase::LiveQuerySpec spec,
             std::unique_ptr<LiveListRows> rows);
    ~LiveList() override;

    void start() override;
    void stop() override;

private:
    void _deliver(bool withChange);

    std::unique_ptr<LiveListRows> _rows;
    std::unique_ptr<supabase::LiveQuery> _query; // after the rows it keeps, so it goes first
    bool _started = false;
    bool _stopped = false;
};

// A live list of one kind of record.
template <typename Record>
std::unique_ptr<LiveList> liveListOf(supabase::PostgrestClient rest, supabase::RealtimeClient *realtime,
                                     supabase::LiveQuerySpec spec) {
    auto rows = std::make_unique<LiveRecords<Record>>(spec.primaryKey, spec.orderColumn);
    return std::make_unique<LiveList>(std::move(rest), realtime, std::move(spec), std::move(rows));
}

} // namespace kb

#pragma once

// List models over records with a primary key. A live list hands them the whole list after every change,
// and, when one row changed, that change: the change is applied as one row's insert, removal, move or
// data change; a whole list is taken as the row changes that lead to it (rows that left are removed, new
// rows inserted, moved rows moved, changed rows reported as data changes). Views keep their delegates,
// selection and scroll position; a single changed row redraws only itself.

#include "app/data/liverows.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <algorithm>
#include <utility>

namespace kb {

// Which entries of a sequence of distinct numbers form one longest ascending subsequence.
QList<bool> longestAscendingRun(const QList<qsizetype> &values);

class KeyedRowsModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Beyond this many rows out of place a reorder is one layout change rather than row moves: each
    // move costs the whole list, a layout change costs it once and redraws the rows on screen.
    static constexpr qsizetype maxSingleMoves = 16;

    // Puts the rows in the order of their ranks (rows[i] goes to place rank[i]; the ranks are the numbers
    // 0..n-1). The rows of one longest run already in order stay; the others move one by one, or, when
    // there are many, all at once in a layout change that carries persistent indexes along.
    template <typename Row> void reorderRows(QList<Row> &rows, QList<qsizetype> rank) {
        const QList<bool> stays = longestAscendingRun(rank);
        const qsizetype moving = std::count(stays.begin(), stays.end(), false);
        if (moving == 0)
            return;
        if (moving > maxSingleMoves) {
            emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
            QList<Row> ordered(rows.size());
            for (qsizetype i = 0; i < rows.size(); ++i)
                ordered[rank[i]] = std::move(rows[i]);
            rows = std::move(ordered);
            const QModelIndexList from = persistentIndexList();
            QModelIndexList to;
            to.reserve(from.size());
            for (const QModelIndex &index : from)
                to.append(this->index(int(rank[index.row()])));
            changePersistentIndexList(from, to);
            emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
            return;
        }
        // The moving rows in rank order, each right after the row ranked just before it: every row of a
        // lower rank is in place by then, so the rows in place stay in rank order.
        QList<qsizetype> movingRanks;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (!stays[i])
                movingRanks.append(rank[i]);
        }
        std::sort(movingRanks.begin(), movingRanks.end());
        for (const qsizetype wanted : movingRanks) {
            const qsizetype from = rank.indexOf(wanted);
            qsizetype to = 0;
            if (wanted > 0) {
                const qsizetype previous = rank.indexOf(wanted - 1);
                to = previous < from ? previous + 1 : previous;
            }
            if (to != from) {
                beginMoveRows({}, int(from), int(from), {}, int(to > from ? to + 1 : to));
                rows.move(from, to);
                rank.move(from, to);
                endMoveRows();
            }
        }
    }
};

template <typename Row> class KeyedListModel : public KeyedRowsModel {
public:
    using KeyedRowsModel::KeyedRowsModel;

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(_rows.size());
    }

    const QList<Row> &rows() const { return _rows; }
    // The row of a key, or -1.
    int rowOf(const QString &key) const { return int(_rowOfKey.value(key, -1)); }
    const Row *find(const QString &key) const {
        const qsizetype row = _rowOfKey.value(key, -1);
        return row < 0 ? nullptr : &_rows[row];
    }

    // Takes a live list's value: its one change when it fits these rows, else the whole list. Yields the
    // keys of the rows that were inserted, changed or removed.
    QList<QString> applyLive(const LiveRows<Row> &value) {
        bool touched = false;
        if (value.change && _applyChange(*value.change, value.rows, touched))
            return touched ? QList<QString>{value.change->key} : QList<QString>{};
        return replaceRows(value.rows);
    }

    // Brings the rows to `next` by removals, moves, insertions and data changes. Yields the keys of the
    // rows that were inserted, changed or removed.
    QList<QString> replaceRows(QList<Row> next) {
        QHash<QString, qsizetype> nextRowOfKey;
        nextRowOfKey.reserve(next.size());
        for (qsizetype i = 0; i < next.size(); ++i)
            nextRowOfKey.insert(keyOf(next[i]), i);
        if (nextRowOfKey.size() != next.size())
            return _resetTo(std::move(next), std::move(nextRowOfKey)); // repeated keys: no row identity

        QList<QString> touched;
        _removeRowsNotIn(nextRowOfKey, touched);

        // Every row left is in `next`: first into the order they have there, then the new rows between.
        QList<qsizetype> rank;
        {
            QList<qsizetype> place;
            place.reserve(_rows.size());
            for (const Row &row : std::as_const(_rows))
                place.append(nextRowOfKey.value(keyOf(row)));
            rank.resize(place.size());
            QList<qsizetype> byPlace(place.size());
            for (qsizetype i = 0; i < place.size(); ++i)
                byPlace[i] = i;
            std::sort(byPlace.begin(), byPlace.end(),
                      [&](qsizetype a, qsizetype b) { return place[a] < place[b]; });
            for (qsizetype r = 0; r < byPlace.size(); ++r)
                rank[byPlace[r]] = r;
        }
        reorderRows(_rows, std::move(rank));

        QList<qsizetype> changed;
        for (qsizetype i = 0; i < next.size(); ++i) {
            const QString key = keyOf(next[i]);
            if (i < _rows.size() && keyOf(_rows[i]) == key) {
                if (!sameRow(_rows[i], next[i]))
                    changed.append(i);
                continue;
            }
            qsizetype end = i + 1; // insert the whole run of new keys at once
            while (end < next.size() && !_rowOfKey.contains(keyOf(next[end])))
                ++end;
            beginInsertRows({}, int(i), int(end - 1));
            _rows.insert(i, end - i, Row());
            for (qsizetype j = i; j < end; ++j) {
                _rows[j] = next[j];
                touched.append(keyOf(next[j]));
            }
            endInsertRows();
            i = end - 1;
        }

        // The rows now stand in the order of `next`; take its values (the old ones are released here).
        _rows = std::move(next);
        _rowOfKey = std::move(nextRowOfKey);
        for (qsizetype first = 0; first < changed.size();) {
            qsizetype last = first;
            while (last + 1 < changed.size() && changed[last + 1] == changed[last] + 1)
                ++last;
            emit dataChanged(index(int(changed[first])), index(int(changed[last])));
            for (qsizetype j = first; j <= last; ++j)
                touched.append(keyOf(_rows[changed[j]]));
            first = last + 1;
        }
        return touched;
    }

protected:
    virtual QString keyOf(const Row &row) const = 0;
    // Whether two rows with the same key show the same.
    virtual bool sameRow(const Row &a, const Row &b) const = 0;

private:
    // One row's change, when it fits these rows: the row it names stands where it says, and `rows` is
    // these rows with that change. Anything else is left to the whole list. `touched` tells whether the
    // row came, went or shows anything new (rather than only moving).
    bool _applyChange(const LiveRowChange &change, const QList<Row> &rows, bool &touched) {
        const qsizetype count = _rows.size();
        const qsizetype from = change.from;
        const qsizetype to = change.to;
        if ((from < 0 && to < 0) || rows.size() != count + (from < 0 ? 1 : 0) - (to < 0 ? 1 : 0))
            return false;
        if (from >= 0 && (from >= count || keyOf(_rows[from]) != change.key))
            return false;
        if (from < 0 && _rowOfKey.contains(change.key))
            return false;
        if (to >= 0 && keyOf(rows[to]) != change.key)
            return false;
        if (from < 0) {
            beginInsertRows({}, int(to), int(to));
            _rows.insert(to, rows[to]);
            _renumber(to, _rows.size());
            endInsertRows();
        } else if (to < 0) {
            beginRemoveRows({}, int(from), int(from));
            _rows.remove(from);
            _rowOfKey.remove(change.key);
            _renumber(from, _rows.size());
            endRemoveRows();
        } else {
            const bool same = sameRow(_rows[from], rows[to]);
            _rows[from] = rows[to];
            if (from != to) {
                beginMoveRows({}, int(from), int(from), {}, int(to > from ? to + 1 : to));
                _rows.move(from, to);
                _renumber(std::min(from, to), std::max(from, to) + 1);
                endMoveRows();
            }
            if (!same)
                emit dataChanged(index(int(to)), index(int(to)));
            touched = !same;
            return true;
        }
        touched = true;
        return true;
    }

    void _renumber(qsizetype first, qsizetype end) {
        for (qsizetype i = first; i < end; ++i)
            _rowOfKey.insert(keyOf(_rows[i]), i);
    }

    void _removeRowsNotIn(const QHash<QString, qsizetype> &keep, QList<QString> &touched) {
        // From the bottom, one removal per run of leaving rows.
        for (qsizetype end = _rows.size(); end > 0;) {
            if (keep.contains(keyOf(_rows[end - 1]))) {
                --end;
                continue;
            }
            qsizetype first = end - 1;
            while (first > 0 && !keep.contains(keyOf(_rows[first - 1])))
                --first;
            beginRemoveRows({}, int(first), int(end - 1));
            for (qsizetype j = first; j < end; ++j)
                touched.append(keyOf(_rows[j]));
            _rows.remove(first, end - first);
            endRemoveRows();
            end = first;
        }
        _rowOfKey.clear();
        for (qsizetype i = 0; i < _rows.size(); ++i)
            _rowOfKey.insert(keyOf(_rows[i]), i);
    }

    QList<QString> _resetTo(QList<Row> next, QHash<QString, qsizetype> rowOfKey) {
        QList<QString> touched;
        for (const Row &row : std::as_const(_rows))
            touched.append(keyOf(row));
        beginResetModel();
        _rows = std::move(next);
        _rowOfKey = std::move(rowOfKey);
        endResetModel();
        for (const Row &row : std::as_const(_rows))
            touched.append(keyOf(row));
        return touched;
    }

    QList<Row> _rows;
    QHash<QString, qsizetype> _rowOfKey;
};

} // namespace kb

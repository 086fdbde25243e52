#include "app/ui/devices/commandlistmodel.h"

#include "app/ui/devices/commandresult.h"
#include "app/ui/viewformat.h"

#include <QHash>
#include <QSet>

namespace kb {

namespace {

bool sameResult(const DeviceCommand &a, const DeviceCommand &b) {
    if (a.result.has_value() != b.result.has_value())
        return false;
    return !a.result || **a.result == **b.result;
}

} // namespace

int CommandListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant CommandListModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = _rows.at(index.row());
    switch (role) {
    case IdRole:
        return row.command.id;
    case KindRole:
        return row.command.kind;
    case StatusRole:
        return row.command.status;
    case DateRole:
        return row.date;
    case ResultRole:
        return row.result;
    }
    return {};
}

QHash<int, QByteArray> CommandListModel::roleNames() const {
    return {{IdRole, "commandId"},
            {KindRole, "kind"},
            {StatusRole, "status"},
            {DateRole, "date"},
            {ResultRole, "resultText"}};
}

CommandListModel::Row CommandListModel::_rowOf(const DeviceCommand &command) {
    return Row{command, shortDate(command.createdAt), commandResultText(command)};
}

void CommandListModel::_update(int row, const DeviceCommand &command) {
    Row &current = _rows[row];
    QList<int> roles;
    if (command.kind != current.command.kind)
        roles << KindRole;
    if (command.status != current.command.status)
        roles << StatusRole;
    if (command.createdAt != current.command.createdAt) {
        current.date = shortDate(command.createdAt);
        roles << DateRole;
    }
    const bool resultChanged = !sameResult(command, current.command);
    const bool kindChanged = roles.contains(KindRole);
    current.command = command; // the record copied from the row keeps the newest full result
    if (resultChanged || kindChanged) {
        QString result = commandResultText(command);
        if (result != current.result) {
            current.result = std::move(result);
            roles << ResultRole;
        }
    }
    if (!roles.isEmpty())
        emit dataChanged(index(row), index(row), roles);
}

void CommandListModel::apply(const QList<DeviceCommand> &commands) {
    // The wanted order, each id once.
    QList<const DeviceCommand *> wanted;
    QHash<QString, qsizetype> wantedAt;
    wanted.reserve(commands.size());
    wantedAt.reserve(commands.size());
    for (const DeviceCommand &command : commands) {
        if (!wantedAt.contains(command.id)) {
            wantedAt.insert(command.id, wanted.size());
            wanted.append(&command);
        }
    }

    // Rows whose command went, in runs from the bottom.
    for (int last = int(_rows.size()) - 1; last >= 0;) {
        if (wantedAt.contains(_rows.at(last).command.id)) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !wantedAt.contains(_rows.at(first - 1).command.id))
            --first;
        beginRemoveRows({}, first, last);
        _rows.remove(first, last - first + 1);
        endRemoveRows();
        last = first - 1;
    }

    // Every row left is wanted: into the order it has there, then updated in place, with the new commands
    // inserted between.
    QSet<QString> present;
    present.reserve(_rows.size());
    QList<qsizetype> place;
    place.reserve(_rows.size());
    for (const Row &row : std::as_const(_rows)) {
        present.insert(row.command.id);
        place.append(wantedAt.value(row.command.id));
    }
    QList<qsizetype> byPlace(place.size());
    for (qsizetype i = 0; i < place.size(); ++i)
        byPlace[i] = i;
    std::sort(byPlace.begin(), byPlace.end(), [&](qsizetype a, qsizetype b) { return place[a] < place[b]; });
    QList<qsizetype> rank(place.size());
    for (qsizetype r = 0; r < byPlace.size(); ++r)
        rank[byPlace[r]] = r;
    reorderRows(_rows, std::move(rank));

    for (int at = 0; at < wanted.size(); ++at) {
        const DeviceCommand &command = *wanted.at(at);
        if (at < _rows.size() && _rows.at(at).command.id == command.id) {
            _update(at, command);
            continue;
        }
        // A run of new commands goes in at once.
        int end = at + 1;
        while (end < wanted.size() && !present.contains(wanted.at(end)->id))
            ++end;
        beginInsertRows({}, at, end - 1);
        if (end - at == 1) {
            _rows.insert(at, _rowOf(command));
        } else {
            QList<Row> rows;
            rows.reserve(_rows.size() + (end - at));
            rows.append(_rows.first(at));
            for (int next = at; next < end; ++next)
                rows.append(_rowOf(*wanted.at(next)));
            rows.append(_rows.sliced(at));
            _rows = std::move(rows);
        }
        endInsertRows();
        at = end - 1;
    }
}

void CommandListModel::applyLive(const LiveRows<DeviceCommand> &value) {
    if (!value.change || !_applyChange(*value.change, value.rows))
        apply(value.rows);
}

bool CommandListModel::_applyChange(const LiveRowChange &change, const QList<DeviceCommand> &commands) {
    const qsizetype count = _rows.size();
    const qsizetype from = change.from;
    const qsizetype to = change.to;
    if ((from < 0 && to < 0) || commands.size() != count + (from < 0 ? 1 : 0) - (to < 0 ? 1 : 0))
        return false;
    if (from >= 0 && (from >= count || _rows.at(from).command.id != change.key))
        return false;
    if (to >= 0 && commands.at(to).id != change.key)
        return false;
    if (from < 0) {
        const bool known = std::any_of(_rows.cbegin(), _rows.cend(),
                                       [&](const Row &row) { return row.command.id == change.key; });
        if (known)
            return false;
        beginInsertRows({}, int(to), int(to));
        _rows.insert(to, _rowOf(commands.at(to)));
        endInsertRows();
    } else if (to < 0) {
        beginRemoveRows({}, int(from), int(from));
        _rows.remove(from);
        endRemoveRows();
    } else {
        if (from != to) {
            beginMoveRows({}, int(from), int(from), {}, int(to > from ? to + 1 : to));
            _rows.move(from, to);
            endMoveRows();
        }
        _update(int(to), commands.at(to));
    }
    return true;
}

} // namespace kb

#pragma once

// The values of the live lists (see KbBackend::watchResearch and watchCommands).

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <optional>

namespace kb {

// One row's change in a live list: where the row stood before the change and where it stands after.
struct LiveRowChange {
    QString key;
    qsizetype from = -1; // -1: the row is new
    qsizetype to = -1;   // -1: the row left
    bool operator==(const LiveRowChange &) const = default;
};

// A value of a live list: the whole list in its order and, when it differs from the stream's previous
// value by one row, that row's change (rows[change->to] is the row as it is now). A list read anew
// carries no change.
template <typename Record> struct LiveRows {
    QList<Record> rows;
    std::optional<LiveRowChange> change;
};

// A live list's value as LiveRows; a plain QList<Record> (as fakes of the data layer deliver) is a
// whole list without a change.
template <typename Record> LiveRows<Record> liveRowsOf(const QVariant &value) {
    if (value.metaType() == QMetaType::fromType<LiveRows<Record>>())
        return value.value<LiveRows<Record>>();
    return LiveRows<Record>{value.value<QList<Record>>(), std::nullopt};
}

} // namespace kb

#pragma once

#include "app/data/models.h"
#include "app/ui/keyedlistmodel.h"

#include <QList>

namespace kb {

// A device's commands as their rows show them, newest first. A live list's single change is applied to
// its one row; a whole list row by row, keyed by the command id: rows that went are removed, new rows
// inserted, moved rows moved and changed rows updated in place, so a running command's row redraws
// where it is (only the roles that changed) and the view keeps its scroll.
class CommandListModel : public KeyedRowsModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, KindRole, StatusRole, DateRole, ResultRole };

    using KeyedRowsModel::KeyedRowsModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Makes the rows equal to the list (a repeated id after its first appearance is left out).
    void apply(const QList<DeviceCommand> &commands);
    // Takes a live list's value: its one change when it fits these rows, else the whole list.
    void applyLive(const LiveRows<DeviceCommand> &value);
    const DeviceCommand &commandAt(int row) const { return _rows.at(row).command; }

private:
    struct Row {
        DeviceCommand command;
        QString date;
        QString result;
    };
    static Row _rowOf(const DeviceCommand &command);
    void _update(int row, const DeviceCommand &command);
    bool _applyChange(const LiveRowChange &change, const QList<DeviceCommand> &commands);

    QList<Row> _rows;
};

} // namespace kb

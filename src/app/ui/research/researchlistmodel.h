#pragma once

#include "app/data/models.h"
#include "app/ui/keyedlistmodel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kb {

// Whether two reads of a request show the same on every research screen.
bool sameResearchRequest(const ResearchRequest &a, const ResearchRequest &b);

// The research section's current list: the latest list of the live list, absent until the first one
// arrives. The list pane shows its rows; open details follow it by request id.
class ResearchListModel : public KeyedListModel<ResearchRequest> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The research section keeps the current list.")
    Q_PROPERTY(bool present READ present NOTIFY presentChanged)
public:
    enum Role { IdRole = Qt::UserRole + 1, TopicRole, StatusRole, DeviceRunnerRole, RequestRole };

    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool present() const { return _present; }
    // Takes a delivered list (newest first) as row changes.
    void deliver(QList<ResearchRequest> requests);
    // Takes a live list's value: its one change, or the whole list as row changes.
    void deliverLive(const LiveRows<ResearchRequest> &requests);

signals:
    void presentChanged();
    // Before and after a delivered list changes the rows; `touched` names the requests that were
    // inserted, changed or removed.
    void aboutToDeliver();
    void delivered(const QList<QString> &touched);

protected:
    QString keyOf(const ResearchRequest &row) const override { return row.id; }
    bool sameRow(const ResearchRequest &a, const ResearchRequest &b) const override {
        return sameResearchRequest(a, b);
    }

private:
    bool _present = false;
};

} // namespace kb

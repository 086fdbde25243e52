#pragma once

#include "app/data/kbbackend.h"
#include "app/ui/research/researchlistmodel.h"
#include "app/ui/research/researchrules.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace kb {

// A request's plan as the plan tree shows it: one row per reachable plan node, depth first.
class PlanTreeModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the research detail.")
public:
    enum Role { DepthRole = Qt::UserRole + 1, LabelRole, TypeRole, HeadingsRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(_blocks.size());
    }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Lays the plan out again; an unchanged plan changes nothing.
    void setPlan(const QList<PlanNode> &plan);

private:
    QList<PlanNode> _plan;
    QList<PlanBlock> _blocks;
};

// One request's detail, following the section's current list by the request's id; approving or
// rejecting the plan while the request awaits approval.
class ResearchDetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(kb::ResearchListModel *list READ list WRITE setList NOTIFY requestChanged)
    Q_PROPERTY(QString requestId READ requestId WRITE setRequestId NOTIFY requestChanged)
    Q_PROPERTY(bool found READ found NOTIFY requestChanged)
    Q_PROPERTY(QString topic READ topic NOTIFY requestChanged)
    Q_PROPERTY(QString status READ status NOTIFY requestChanged)
    // "from zero" or "into existing tree".
    Q_PROPERTY(QString modeText READ modeText NOTIFY requestChanged)
    // " - my desktop agent" for a request a desktop runs, empty otherwise.
    Q_PROPERTY(QString runnerText READ runnerText NOTIFY requestChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY requestChanged)
    Q_PROPERTY(bool awaitingApproval READ awaitingApproval NOTIFY requestChanged)
    Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY requestChanged)
    Q_PROPERTY(kb::PlanTreeModel *plan READ plan CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    explicit ResearchDetailModel(QObject *parent = nullptr);

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    ResearchListModel *list() const { return _list; }
    void setList(ResearchListModel *list);
    QString requestId() const { return _requestId; }
    void setRequestId(const QString &id);

    bool found() const { return _request.has_value(); }
    QString topic() const { return _request ? _request->topic : QString(); }
    QString status() const { return _request ? _request->status : QString(); }
    QString modeText() const;
    QString runnerText() const;
    QString reason() const { return _request ? _request->reason.value_or(QString()) : QString(); }
    bool awaitingApproval() const { return _request && _request->awaitingApproval(); }
    bool hasPlan() const { return _request && !_request->plan.isEmpty(); }
    PlanTreeModel *plan() const { return _plan; }
    bool busy() const { return _busy; }

    // Sends the decision; the new status arrives through the live list.
    Q_INVOKABLE void decide(bool approve);
    QCoro::Task<> _decide(bool approve);

signals:
    void backendChanged();
    void requestChanged();
    void busyChanged();
    void message(const QString &text);

private:
    void _follow();
    void _onDelivered(const QList<QString> &touched);
    void _setBusy(bool busy);

    QPointer<KbBackend> _backend;
    QPointer<ResearchListModel> _list;
    QMetaObject::Connection _listConnection;
    QString _requestId;
    std::optional<ResearchRequest> _request;
    PlanTreeModel *_plan;
    bool _busy = false;
};

} // namespace kb

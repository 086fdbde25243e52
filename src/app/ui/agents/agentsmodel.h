#pragma once

#include "app/data/kbbackend.h"
#include "app/ui/agents/agentdialogmodel.h"
#include "app/ui/latestload.h"
#include "app/ui/signedinframe.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace kb {

// The second line of an agent row: its kind ("local" or "url"), " - this device" when it lives on this
// desktop, a line break, then its folder and name or its address.
QString agentRowSubtitle(const Agent &agent, const QString &thisDeviceId);

// The agents in the order received, as their rows show them.
class AgentListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, LocalRole, SubtitleRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setAgents(QList<Agent> agents);
    // The subtitles name this device; they follow when it registers.
    void setThisDevice(const QString &deviceId);
    const QList<Agent> &agents() const { return _agents; }

private:
    QList<Agent> _agents;
    QString _thisDevice;
};

// The agents section: the agent list loaded once when the page is built and again after every add or
// delete made here, the add dialog's permissions, and the delete confirmation.
class AgentsSectionModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(int platform READ platform WRITE setPlatform NOTIFY permissionsChanged)
    Q_PROPERTY(
        kb::FrameCapabilities *capabilities READ capabilities WRITE setCapabilities NOTIFY permissionsChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY permissionsChanged)
    Q_PROPERTY(kb::LocalAgentCheckObject *localAgentCheck READ localAgentCheck WRITE setLocalAgentCheck NOTIFY
                   permissionsChanged)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY permissionsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY listChanged)
    Q_PROPERTY(QString error READ error NOTIFY listChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY listChanged)
    Q_PROPERTY(QAbstractItemModel *agents READ agents CONSTANT)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
    Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY deleteChanged)
    Q_PROPERTY(QString deleteTitle READ deleteTitle NOTIFY deleteChanged)
public:
    explicit AgentsSectionModel(QObject *parent = nullptr);

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    int platform() const { return int(_platform); }
    void setPlatform(int platform);
    FrameCapabilities *capabilities() const { return _capabilities; }
    void setCapabilities(FrameCapabilities *capabilities);
    QString deviceId() const { return _deviceId; }
    void setDeviceId(const QString &deviceId);
    LocalAgentCheckObject *localAgentCheck() const { return _check; }
    void setLocalAgentCheck(LocalAgentCheckObject *check);

    // "New agent" is offered.
    bool canCreate() const;
    // Local agents may be created on this platform (the desktop).
    bool canCreateLocal() const;
    bool canCreateUrl() const;

    bool loading() const { return _loading; }
    QString error() const { return _error; }
    bool empty() const { return !_loading && _error.isEmpty() && _list.agents().isEmpty(); }
    AgentListModel *agents() { return &_list; }
    QString emptyText() const;
    bool confirmingDelete() const { return _pendingDelete.has_value(); }
    QString deleteTitle() const;

    // Starts a new load of the list; an earlier one still under way is forgotten.
    Q_INVOKABLE void reload();
    // Sets up a new add dialog: local agents only with this device registered, the check only where
    // local agents may be made. When it reports a created agent the list reloads.
    Q_INVOKABLE void prepareDialog(kb::AgentDialogModel *dialog);
    // Asks to delete the agent of this row: the confirmation shows until confirmDelete or cancelDelete.
    Q_INVOKABLE void requestDelete(int row);
    // Deletes the agent asked about, then reloads; a failure is reported through message().
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void backendChanged();
    void permissionsChanged();
    void listChanged();
    void deleteChanged();
    // A short message for the window's message area.
    void message(const QString &text);

private:
    QCoro::Task<> _delete(Agent agent);
    Capabilities _capabilityValue() const;

    QPointer<KbBackend> _backend;
    KbPlatform _platform = KbPlatform::desktop;
    QPointer<FrameCapabilities> _capabilities;
    QString _deviceId;
    QPointer<LocalAgentCheckObject> _check;
    bool _complete = false;
    bool _loading = false;
    QString _error;
    LatestLoad _load;
    AgentListModel _list;
    std::optional<Agent> _pendingDelete;
};

} // namespace kb

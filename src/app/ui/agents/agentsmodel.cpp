#include "app/ui/agents/agentsmodel.h"

#include "app/ui/agents/agentdialogmodel.h"
#include "app/ui/viewformat.h"

namespace kb {

QString agentRowSubtitle(const Agent &agent, const QString &thisDeviceId) {
    QString text = agent.isLocal() ? QStringLiteral("local") : QStringLiteral("url");
    if (agent.deviceId && !thisDeviceId.isEmpty() && *agent.deviceId == thisDeviceId)
        text += QStringLiteral(" - this device");
    return text + QLatin1Char('\n') + agent.subtitle();
}

int AgentListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_agents.size());
}

QVariant AgentListModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Agent &agent = _agents.at(index.row());
    switch (role) {
    case IdRole:
        return agent.id;
    case NameRole:
        return agent.name;
    case LocalRole:
        return agent.isLocal();
    case SubtitleRole:
        return agentRowSubtitle(agent, _thisDevice);
    }
    return {};
}

QHash<int, QByteArray> AgentListModel::roleNames() const {
    return {{IdRole, "agentId"}, {NameRole, "name"}, {LocalRole, "isLocal"}, {SubtitleRole, "subtitle"}};
}

void AgentListModel::setAgents(QList<Agent> agents) {
    beginResetModel();
    _agents = std::move(agents);
    endResetModel();
}

void AgentListModel::setThisDevice(const QString &deviceId) {
    if (deviceId == _thisDevice)
        return;
    _thisDevice = deviceId;
    if (!_agents.isEmpty())
        emit dataChanged(index(0), index(int(_agents.size()) - 1), {SubtitleRole});
}

AgentsSectionModel::AgentsSectionModel(QObject *parent) : QObject(parent) {
    _loading = true; // the list is loaded as soon as the page is built
}

void AgentsSectionModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit backendChanged();
    if (_complete)
        reload();
}

void AgentsSectionModel::setPlatform(int platform) {
    if (KbPlatform(platform) == _platform)
        return;
    _platform = KbPlatform(platform);
    emit permissionsChanged();
}

void AgentsSectionModel::setCapabilities(FrameCapabilities *capabilities) {
    if (capabilities == _capabilities)
        return;
    _capabilities = capabilities;
    emit permissionsChanged();
}

void AgentsSectionModel::setDeviceId(const QString &deviceId) {
    if (deviceId == _deviceId)
        return;
    _deviceId = deviceId;
    _list.setThisDevice(deviceId);
    emit permissionsChanged();
}

void AgentsSectionModel::setLocalAgentCheck(LocalAgentCheckObject *check) {
    if (check == _check)
        return;
    _check = check;
    emit permissionsChanged();
}

Capabilities AgentsSectionModel::_capabilityValue() const {
    return _capabilities ? _capabilities->value() : Capabilities();
}

bool AgentsSectionModel::canCreate() const {
    return canCreateAgents(_capabilityValue(), _platform);
}

bool AgentsSectionModel::canCreateLocal() const {
    return canCreateAgentKind(_capabilityValue(), _platform, QStringLiteral("local"));
}

bool AgentsSectionModel::canCreateUrl() const {
    return canCreateAgentKind(_capabilityValue(), _platform, QStringLiteral("url"));
}

QString AgentsSectionModel::emptyText() const {
    return QStringLiteral("No agents yet. A local agent is a Claude Code agent folder on a desktop; a URL "
                          "agent is a public MCP endpoint.");
}

QString AgentsSectionModel::deleteTitle() const {
    return _pendingDelete ? QStringLiteral("Delete ") + _pendingDelete->name + QLatin1Char('?') : QString();
}

void AgentsSectionModel::componentComplete() {
    _complete = true;
    reload();
}

void AgentsSectionModel::reload() {
    if (!_backend)
        return;
    _loading = true;
    _error.clear();
    emit listChanged();
    auto show = [this](QList<Agent> agents, const QString &failure) {
        _loading = false;
        _error = failure;
        _list.setAgents(failure.isEmpty() ? std::move(agents) : QList<Agent>());
        emit listChanged();
    };
    _load.apply(this, _backend->listAgents(), std::move(show));
}

void AgentsSectionModel::prepareDialog(AgentDialogModel *dialog) {
    if (!dialog)
        return;
    const bool local = canCreateLocal();
    AgentDialogModel::Setup setup;
    setup.backend = _backend;
    setup.localAllowed = local && !_deviceId.isEmpty();
    setup.urlAllowed = canCreateUrl();
    if (!_deviceId.isEmpty())
        setup.deviceId = _deviceId;
    if (local && _check)
        setup.check = _check->check();
    dialog->setUp(std::move(setup));
    connect(dialog, &AgentDialogModel::created, this, &AgentsSectionModel::reload);
}

void AgentsSectionModel::requestDelete(int row) {
    const QList<Agent> &agents = _list.agents();
    if (row < 0 || row >= agents.size())
        return;
    _pendingDelete = agents.at(row);
    emit deleteChanged();
}

void AgentsSectionModel::cancelDelete() {
    if (!_pendingDelete)
        return;
    _pendingDelete.reset();
    emit deleteChanged();
}

void AgentsSectionModel::confirmDelete() {
    if (!_pendingDelete)
        return;
    Agent agent = *_pendingDelete;
    _pendingDelete.reset();
    emit deleteChanged();
    _delete(std::move(agent));
}

QCoro::Task<> AgentsSectionModel::_delete(Agent agent) {
    QPointer self(this);
    QString failure;
    try {
        if (!_backend)
            throw std::runtime_error("Not connected.");
        QCoro::Task<> deleting = _backend->deleteAgent(agent.id);
        co_await std::move(deleting);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        emit message(failure);
        co_return;
    }
    reload();
}

} // namespace kb

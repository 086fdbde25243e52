#include "app/ui/devices/runresearchdialogmodel.h"

#include "app/ui/viewformat.h"

namespace kb {

RunResearchDialogModel::RunResearchDialogModel(QObject *parent) : QObject(parent) {}

void RunResearchDialogModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit loadChanged();
    if (_complete)
        _load();
}

void RunResearchDialogModel::setDeviceId(const QString &deviceId) {
    if (deviceId == _deviceId)
        return;
    _deviceId = deviceId;
    emit loadChanged();
}

void RunResearchDialogModel::componentComplete() {
    _complete = true;
    _load();
}

QStringList RunResearchDialogModel::agentNames() const {
    QStringList names;
    for (const Agent &agent : _agents)
        names.append(agent.name);
    return names;
}

QStringList RunResearchDialogModel::kbNames() const {
    QStringList names;
    for (const Kb &kb : _kbs)
        names.append(kb.name);
    return names;
}

void RunResearchDialogModel::setAgentIndex(int index) {
    if (index < -1 || index >= _agents.size() || index == _agentIndex)
        return;
    _agentIndex = index;
    emit choiceChanged();
}

void RunResearchDialogModel::setKbIndex(int index) {
    if (index < -1 || index >= _kbs.size() || index == _kbIndex)
        return;
    _kbIndex = index;
    emit choiceChanged();
}

void RunResearchDialogModel::setTopic(const QString &topic) {
    if (topic == _topic)
        return;
    _topic = topic;
    emit choiceChanged();
}

QCoro::Task<> RunResearchDialogModel::_load() {
    // Once per opening of the dialog.
    if (_started || !_backend)
        co_return;
    _started = true;
    QPointer self(this);
    QList<Kb> kbs;
    QList<Agent> agents;
    QString failure;
    try {
        QCoro::Task<QList<Kb>> listingKbs = _backend->listKbs();
        kbs = co_await std::move(listingKbs);
        if (!self || !_backend)
            co_return;
        QCoro::Task<QList<Agent>> listingAgents = _backend->listAgents();
        agents = co_await std::move(listingAgents);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self)
        co_return;
    _loading = false;
    _loadError = failure;
    if (failure.isEmpty()) {
        _kbs = std::move(kbs);
        for (Agent &agent : agents) {
            if (agent.isLocal() && agent.deviceId == _deviceId)
                _agents.append(std::move(agent));
        }
    }
    emit loadChanged();
}

void RunResearchDialogModel::send() {
    const QString topic = _topic.trimmed();
    if (_agentIndex < 0 || _kbIndex < 0 || topic.size() < 3) {
        if (_error.isEmpty()) {
            _error = QStringLiteral("Pick an agent and a KB, and write a topic.");
            emit errorChanged();
        }
        return;
    }
    Json payload = Json::object();
    payload["kb_id"] = toStdString(_kbs.at(_kbIndex).id);
    payload["topic"] = toStdString(topic);
    payload["agent_id"] = toStdString(_agents.at(_agentIndex).id);
    _payload = std::move(payload);
    emit answered();
}

} // namespace kb

#include "app/ui/research/newresearchmodel.h"

#include "app/ui/viewformat.h"

namespace kb {

namespace {

QVariantMap choice(const QString &id, const QString &name) {
    return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}};
}

} // namespace

QString researchDraftProblem(const ResearchDraft &draft) {
    if (!draft.kbId)
        return QStringLiteral("Pick a knowledge base.");
    if (draft.topic.trimmed().size() < 3)
        return QStringLiteral("Write a topic (3+ characters).");
    if (draft.mode == QLatin1String("existing") && !draft.anchor)
        return QStringLiteral("Pick the node the plan anchors under.");
    if (draft.runner == QLatin1String("device") && (!draft.deviceId || !draft.agentId))
        return QStringLiteral("Pick a desktop and one of its local agents.");
    return {};
}

NewResearchModel::NewResearchModel(QObject *parent) : QObject(parent) {}

void NewResearchModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit backendChanged();
}

void NewResearchModel::setLocalRunnerAllowed(bool allowed) {
    if (allowed == _localRunnerAllowed)
        return;
    _localRunnerAllowed = allowed;
    emit backendChanged();
    emit formChanged();
}

void NewResearchModel::start() {
    if (_started || !_backend)
        return;
    _started = true;
    _loadKbs();
    if (_localRunnerAllowed)
        _loadLocal();
}

QCoro::Task<> NewResearchModel::_loadKbs() {
    QPointer self(this);
    QList<Kb> kbs;
    QString failure;
    try {
        QCoro::Task<QList<Kb>> listing = _backend->listKbs();
        kbs = co_await std::move(listing);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure.isNull()) {
        _kbState = State::ready;
        for (const Kb &kb : std::as_const(kbs))
            _kbs.append(choice(kb.id, kb.name));
    } else {
        _kbState = State::failed;
        _kbError = failure;
    }
    emit kbsChanged();
}

QCoro::Task<> NewResearchModel::_loadLocal() {
    QPointer self(this);
    QPointer<KbBackend> backend = _backend;
    QList<Device> devices;
    QList<Agent> agents;
    try {
        QCoro::Task<QList<Device>> listingDevices = backend->listDevices();
        devices = co_await std::move(listingDevices);
        if (!self || !backend)
            co_return;
        QCoro::Task<QList<Agent>> listingAgents = backend->listAgents();
        agents = co_await std::move(listingAgents);
    } catch (...) {
        co_return; // the dialog then offers cloud research only
    }
    if (!self)
        co_return;
    QList<Agent> localAgents;
    for (const Agent &agent : std::as_const(agents)) {
        if (agent.isLocal())
            localAgents.append(agent);
    }
    QList<Device> devicesWithAgents;
    for (const Device &device : std::as_const(devices)) {
        const bool hasAgent = std::any_of(localAgents.begin(), localAgents.end(),
                                          [&device](const Agent &agent) { return agent.deviceId == device.id; });
        if (hasAgent)
            devicesWithAgents.append(device);
    }
    _localAgents = std::move(localAgents);
    _devices = std::move(devicesWithAgents);
    emit formChanged();
}

void NewResearchModel::pickKb(const QString &id) {
    _draft.kbId = id.isEmpty() ? std::nullopt : std::optional(id);
    _draft.anchor.reset();
    _nodes.clear();
    emit formChanged();
    if (_draft.kbId && _backend)
        _loadNodes(id);
}

QCoro::Task<> NewResearchModel::_loadNodes(QString kbId) {
    QPointer self(this);
    QList<KbNode> nodes;
    try {
        QCoro::Task<QList<KbNode>> loading = _backend->loadNodes(kbId);
        nodes = co_await std::move(loading);
    } catch (...) {
        co_return; // the anchor list stays empty
    }
    // A late answer for a knowledge base that is no longer chosen is dropped.
    if (!self || _draft.kbId != kbId)
        co_return;
    _nodes.clear();
    for (const KbNode &node : std::as_const(nodes))
        _nodes.append(choice(node.id, node.label));
    emit formChanged();
}

void NewResearchModel::setMode(const QString &mode) {
    if (mode == _draft.mode)
        return;
    _draft.mode = mode;
    emit formChanged();
}

void NewResearchModel::setAnchor(const QString &id) {
    const std::optional<QString> anchor = id.isEmpty() ? std::nullopt : std::optional(id);
    if (anchor == _draft.anchor)
        return;
    _draft.anchor = anchor;
    emit formChanged();
}

void NewResearchModel::setRunner(const QString &runner) {
    if (runner == _draft.runner)
        return;
    _draft.runner = runner;
    emit formChanged();
}

QVariantList NewResearchModel::devices() const {
    QVariantList list;
    for (const Device &device : _devices)
        list.append(choice(device.id, device.name));
    return list;
}

QList<Agent> NewResearchModel::_agentsOf(const QString &deviceId) const {
    QList<Agent> agents;
    for (const Agent &agent : _localAgents) {
        if (agent.deviceId == deviceId)
            agents.append(agent);
    }
    return agents;
}

QVariantList NewResearchModel::deviceAgents() const {
    QVariantList list;
    if (!_draft.deviceId)
        return list;
    for (const Agent &agent : _agentsOf(*_draft.deviceId))
        list.append(choice(agent.id, agent.name));
    return list;
}

void NewResearchModel::pickDevice(const QString &id) {
    _draft.deviceId = id.isEmpty() ? std::nullopt : std::optional(id);
    const QList<Agent> agents = _draft.deviceId ? _agentsOf(id) : QList<Agent>();
    _draft.agentId = agents.size() == 1 ? std::optional(agents.first().id) : std::nullopt;
    emit formChanged();
}

void NewResearchModel::setAgentId(const QString &id) {
    const std::optional<QString> agent = id.isEmpty() ? std::nullopt : std::optional(id);
    if (agent == _draft.agentId)
        return;
    _draft.agentId = agent;
    emit formChanged();
}

void NewResearchModel::submit(const QString &topic) {
    if (_busy)
        return;
    _submit(topic);
}

QCoro::Task<> NewResearchModel::_submit(QString topic) {
    QPointer self(this);
    ResearchDraft draft = _draft;
    draft.topic = topic;
    const QString problem = researchDraftProblem(draft);
    if (!problem.isEmpty()) {
        _error = problem;
        emit formChanged();
        co_return;
    }
    if (!_backend)
        co_return;
    _busy = true;
    _error.clear();
    emit formChanged();

    const bool existing = draft.mode == QLatin1String("existing");
    const bool device = draft.runner == QLatin1String("device");
    QString failure;
    try {
        QCoro::Task<> starting = _backend->startResearch(
            device ? draft.agentId : std::nullopt, existing ? draft.anchor : std::nullopt,
            device ? draft.deviceId : std::nullopt, *draft.kbId, draft.mode,
            device ? QStringLiteral("device") : QStringLiteral("cloud"), draft.topic.trimmed());
        co_await std::move(starting);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure.isNull()) {
        emit created();
        co_return;
    }
    _busy = false;
    _error = failure;
    emit formChanged();
}

} // namespace kb

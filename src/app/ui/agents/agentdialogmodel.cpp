#include "app/ui/agents/agentdialogmodel.h"

#include "app/ui/viewformat.h"

#include <QUrl>

namespace kb {

namespace {

const QString localKind = QStringLiteral("local");
const QString urlKind = QStringLiteral("url");

} // namespace

bool isFullHttpUrl(const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    return (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty();
}

AgentDialogModel::AgentDialogModel(QObject *parent) : QObject(parent) {}

void AgentDialogModel::setUp(Setup setup) {
    _setup = std::move(setup);
    emit setupChanged();
    const QString kind = _setup.localAllowed ? localKind : urlKind;
    if (kind != _kind) {
        _kind = kind;
        emit kindChanged();
    }
}

void AgentDialogModel::setKind(const QString &kind) {
    // Only a kind that may be made here can be chosen.
    const bool allowed = (kind == localKind && _setup.localAllowed) || (kind == urlKind && _setup.urlAllowed);
    if (kind == _kind || !allowed)
        return;
    _kind = kind;
    emit kindChanged();
}

void AgentDialogModel::setName(const QString &name) {
    if (name == _name)
        return;
    _name = name;
    emit inputChanged();
}

void AgentDialogModel::setFolder(const QString &folder) {
    if (folder == _folder)
        return;
    _folder = folder;
    emit inputChanged();
}

void AgentDialogModel::setAgentName(const QString &agentName) {
    if (agentName == _agentName)
        return;
    _agentName = agentName;
    emit inputChanged();
}

void AgentDialogModel::setUrl(const QString &url) {
    if (url == _url)
        return;
    _url = url;
    emit inputChanged();
}

void AgentDialogModel::save() {
    if (busy() || _dismissed)
        return;
    _save();
}

void AgentDialogModel::dismiss() {
    _dismissed = true;
}

void AgentDialogModel::_setPhase(Phase phase, const QString &error) {
    if (phase == _phase && error == _error)
        return;
    _phase = phase;
    _error = error;
    emit stateChanged();
}

QCoro::Task<> AgentDialogModel::_save() {
    QPointer self(this);
    const QString name = _name.trimmed();
    if (name.isEmpty()) {
        _setPhase(Phase::idle, QStringLiteral("Name is required."));
        co_return;
    }
    const bool local = _kind == localKind;
    Json config = Json::object();
    if (local) {
        const QString folder = _folder.trimmed();
        QString agent = _agentName.trimmed();
        if (folder.isEmpty() || agent.isEmpty()) {
            _setPhase(Phase::idle, QStringLiteral("Folder path and agent name are required."));
            co_return;
        }
        if (_setup.check) {
            _setPhase(Phase::checking, QString());
            QCoro::Task<AgentNameCheck> checking = _setup.check(agent, folder);
            AgentNameCheck checked = co_await std::move(checking);
            if (!self || _dismissed)
                co_return;
            if (!checked.agent) {
                _setPhase(Phase::idle, checked.error.value_or(QString()));
                co_return;
            }
            agent = *checked.agent; // as the definition writes it
        }
        config["folder"] = toStdString(folder);
        config["agent"] = toStdString(agent);
    } else {
        const QString url = _url.trimmed();
        if (!isFullHttpUrl(url)) {
            _setPhase(Phase::idle, QStringLiteral("Enter a full http(s) URL."));
            co_return;
        }
        config["url"] = toStdString(url);
    }

    if (!_setup.backend) {
        _setPhase(Phase::idle, QStringLiteral("Not connected."));
        co_return;
    }
    _setPhase(Phase::inserting, QString());
    try {
        QCoro::Task<> inserting = _setup.backend->createAgent(
            std::move(config), local ? _setup.deviceId : std::nullopt, _kind, name);
        co_await std::move(inserting);
    } catch (...) {
        const QString message = errorMessage(std::current_exception());
        if (self && !_dismissed)
            _setPhase(Phase::idle, message);
        co_return;
    }
    if (!self || _dismissed)
        co_return;
    _setPhase(Phase::idle, QString());
    emit created();
}

} // namespace kb

#include "app/device/devicecommandhandler.h"

#include "app/device/background.h"
#include "app/device/completion.h"
#include "app/device/payload.h"

#include <exception>

namespace kb {

namespace {} // namespace

Json resultObject(const char *key, Json value) {
    Json result = Json::object();
    result[key] = std::move(value);
    return result;
}

QString handleOutcomeName(HandleOutcome outcome) {
    switch (outcome) {
    case HandleOutcome::foreignDevice:
        return QStringLiteral("foreignDevice");
    case HandleOutcome::notPending:
        return QStringLiteral("notPending");
    case HandleOutcome::duplicate:
        return QStringLiteral("duplicate");
    case HandleOutcome::done:
        return QStringLiteral("done");
    case HandleOutcome::failed:
        return QStringLiteral("failed");
    }
    return {};
}

QString _tail(const QString &text, qsizetype max) {
    return text.size() > max ? text.right(max) : text;
}

Json _parseJson(const QString &text) {
    try {
        return parseJson(text.toUtf8());
    } catch (const JsonParseError &) {
        return toStdString(_tail(text, 100000));
    }
}

std::shared_ptr<DeviceCommandHandler>
DeviceCommandHandler::create(QString deviceId, std::shared_ptr<CommandStore> store, HandledCallback onHandled,
                             RunningCallback onRunning, CommandCollaborators collaborators) {
    return std::shared_ptr<DeviceCommandHandler>(
        new DeviceCommandHandler(std::move(deviceId), std::move(store), std::move(onHandled),
                                 std::move(onRunning), std::move(collaborators)));
}

DeviceCommandHandler::DeviceCommandHandler(QString deviceId, std::shared_ptr<CommandStore> store,
                                           HandledCallback onHandled, RunningCallback onRunning,
                                           CommandCollaborators collaborators)
    : _deviceId(std::move(deviceId)), _store(std::move(store)), _onHandled(std::move(onHandled)),
      _onRunning(std::move(onRunning)), _collaborators(std::move(collaborators)),
      _agentTaskQueue(std::make_shared<Completion>()) {
    _agentTaskQueue->complete();
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::handle(Json row) {
    auto self = shared_from_this();
    const HandleOutcome outcome = co_await _take(std::move(row));
    if ((outcome == HandleOutcome::done || outcome == HandleOutcome::failed) && _onHandled)
        _onHandled(outcome);
    co_return outcome;
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_take(Json row) {
    // Everything up to the taken-ids set runs without a wait, so of two deliveries of one row only one
    // gets past it.
    if (fieldText(row, "device_id") != _deviceId)
        co_return HandleOutcome::foreignDevice;
    const std::optional<QString> id = fieldText(row, "id");
    if (!id)
        co_return HandleOutcome::notPending;
    if (fieldText(row, "status").value_or(QStringLiteral("pending")) != QStringLiteral("pending"))
        co_return HandleOutcome::notPending;
    if (_taken.contains(*id))
        co_return HandleOutcome::duplicate;
    _taken.insert(*id);
    if (fieldText(row, "kind").value_or(QString()) != QStringLiteral("agent_task"))
        co_return co_await _claimAndRun(*id, std::move(row), false);
    co_return co_await _queueAgentTask(*id, std::move(row));
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_queueAgentTask(QString id, Json row) {
    auto previous = std::exchange(_agentTaskQueue, std::make_shared<Completion>());
    auto mine = _agentTaskQueue;
    co_await previous->wait();
    try {
        const HandleOutcome outcome = co_await _claimAndRun(std::move(id), std::move(row), true);
        mine->complete();
        co_return outcome;
    } catch (...) {
        mine->complete();
        throw;
    }
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_claimAndRun(QString id, Json row, bool agentTask) {
    if (!co_await _store->claim(id))
        co_return HandleOutcome::notPending;
    _setRunning(_running + 1);
    try {
        const HandleOutcome outcome = co_await _run(std::move(id), std::move(row), agentTask);
        _setRunning(_running - 1);
        co_return outcome;
    } catch (...) {
        _setRunning(_running - 1);
        throw;
    }
}

void DeviceCommandHandler::_setRunning(int running) {
    _running = running;
    if (_onRunning)
        _onRunning(_running);
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_run(QString id, Json row, bool agentTask) {
    Json payload = Json::object();
    if (const auto it = row.find("payload"); it != row.end() && it->is_object())
        payload = *it;
    const QString kind = fieldText(row, "kind").value_or(QString());
    std::exception_ptr error;
    try {
        co_return co_await _runKind(id, kind, std::move(payload), agentTask);
    } catch (...) {
        error = std::current_exception();
    }
    // The guard: whatever went wrong is the command's result. A failure to write it reaches the caller.
    co_return co_await _fail(id, errorText(error));
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_runKind(QString id, QString kind, Json payload,
                                                          bool agentTask) {
    if (agentTask)
        co_return co_await _agentTask(id, std::move(payload));
    if (kind == QStringLiteral("ping")) {
        co_await _store->finish(id, true, resultObject("pong", true));
        co_return HandleOutcome::done;
    }
    if (kind == QStringLiteral("sync_agents")) {
        const QList<Agent> agents = co_await _store->listAgents();
        qint64 count = 0;
        for (const Agent &agent : agents) {
            if (agent.isLocal() && agent.deviceId == _deviceId)
                ++count;
        }
        co_await _store->finish(id, true, resultObject("count", count));
        co_return HandleOutcome::done;
    }
    if (kind == QStringLiteral("run_research"))
        co_return co_await _runResearch(id, std::move(payload));
    co_return co_await _fail(id, QStringLiteral("unknown command kind: ") + kind);
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_fail(QString id, QString message) {
    co_return co_await _fail(std::move(id), resultObject("error", toStdString(message)));
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_fail(QString id, Json result) {
    co_await _store->finish(std::move(id), false, std::move(result));
    co_return HandleOutcome::failed;
}

} // namespace kb

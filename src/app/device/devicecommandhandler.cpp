#include "app/device/devicecommandhandler.h"

#include "app/device/background.h"
#include "app/device/completion.h"
#include "app/device/payload.h"

#include <QPointer>
#include <exception>
#include <qcoro/qcorotimer.h>

namespace kb {

namespace {

const QString logChannel = QStringLiteral("device_commands");

} // namespace

const QString commandInterruptedText =
    QStringLiteral("interrupted: the desktop stopped while the command ran");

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
      _agentTaskQueue(std::make_shared<Completion>()), _processes(std::make_shared<ProcessGroup>()) {
    _agentTaskQueue->complete();
}

void DeviceCommandHandler::stopIntake() {
    _intakeStopped = true;
}

void DeviceCommandHandler::shutDown() {
    _shutDown = true;
    _processes->shutDown();
}

void DeviceCommandHandler::_log(const QString &status, const std::optional<QString> &error) const {
    if (_collaborators.log)
        _collaborators.log(logChannel, status, error);
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::handle(Json row) {
    auto self = shared_from_this();
    const HandleOutcome outcome = co_await _take(std::move(row));
    if (_collaborators.observeOutcome)
        _collaborators.observeOutcome(outcome);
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
    if (_shutDown || _intakeStopped)
        co_return HandleOutcome::notPending;
    bool claimed = false;
    std::exception_ptr claimError;
    try {
        claimed = co_await _store->claim(id);
    } catch (...) {
        claimError = std::current_exception();
    }
    if (claimError) {
        // The row is still pending as far as anyone knows: a later delivery may try it again, and the
        // claim's condition on the status still lets only one party run it.
        _taken.remove(id);
        std::rethrow_exception(claimError);
    }
    if (!claimed)
        co_return HandleOutcome::notPending;
    if (_shutDown || _intakeStopped) {
        // The stop came while the claim was on its way: the command goes back to pending for the next
        // start of this device rather than run in a program that is stopping.
        std::exception_ptr releaseError;
        try {
            co_await _store->release(id);
        } catch (...) {
            releaseError = std::current_exception();
        }
        if (releaseError)
            _log(QStringLiteral("claim of %1 not handed back").arg(id), errorText(releaseError));
        else
            _log(QStringLiteral("claim of %1 handed back: the intake has stopped").arg(id));
        co_return HandleOutcome::notPending;
    }
    _runningIds.insert(id);
    _setRunning(_running + 1);
    // The run writes the result itself and retries that until it succeeds, so it never fails.
    const HandleOutcome outcome = co_await _run(id, std::move(row), agentTask);
    _runningIds.remove(id);
    _setRunning(_running - 1);
    co_return outcome;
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
    // The guard: whatever went wrong is the command's result.
    QString message = errorText(error);
    try {
        std::rethrow_exception(error);
    } catch (const ProcessInterrupted &) {
        message = commandInterruptedText;
    } catch (...) {
    }
    co_return co_await _fail(id, message);
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_runKind(QString id, QString kind, Json payload,
                                                          bool agentTask) {
    if (agentTask)
        co_return co_await _agentTask(id, std::move(payload));
    if (kind == QStringLiteral("ping")) {
        co_await _finish(id, true, resultObject("pong", true));
        co_return HandleOutcome::done;
    }
    if (kind == QStringLiteral("sync_agents")) {
        const QList<Agent> agents = co_await _store->listAgents();
        qint64 count = 0;
        for (const Agent &agent : agents) {
            if (agent.isLocal() && agent.deviceId == _deviceId)
                ++count;
        }
        co_await _finish(id, true, resultObject("count", count));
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
    co_await _finish(std::move(id), false, std::move(result));
    co_return HandleOutcome::failed;
}

QCoro::Task<> DeviceCommandHandler::_finish(QString id, bool ok, Json result) {
    const QList<std::chrono::milliseconds> &delays = _collaborators.finishRetryDelays;
    for (qsizetype attempt = 0;; ++attempt) {
        std::exception_ptr error;
        try {
            co_await _store->finish(id, ok, result);
            co_return;
        } catch (const CommandWriteRefused &refused) {
            // Another copy ended the command meanwhile, or it was deleted: nothing left to write.
            _log(QStringLiteral("result of %1 refused").arg(id), QString::fromUtf8(refused.what()));
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        // The outcome stays here until it is written; the row meanwhile stays running.
        const std::chrono::milliseconds delay = delays.isEmpty()
                                                    ? std::chrono::milliseconds(60000)
                                                    : delays[std::min(attempt, delays.size() - 1)];
        _log(QStringLiteral("result of %1 not written, retry in %2s")
                 .arg(id)
                 .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()),
             errorText(error));
        if (_collaborators.delay)
            co_await _collaborators.delay(delay);
        else
            co_await QCoro::sleepFor(delay);
    }
}

QCoro::Task<ProcessOutcome> DeviceCommandHandler::_runProcess(QStringList arguments, QString folder,
                                                              std::chrono::milliseconds timeout) {
    if (_collaborators.runProcess)
        co_return co_await _collaborators.runProcess(_collaborators.program, std::move(arguments), folder,
                                                     timeout);
    co_return co_await runProcessIn(_processes, _collaborators.program, std::move(arguments), folder,
                                    timeout);
}

} // namespace kb

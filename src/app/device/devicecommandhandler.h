#pragma once

#include "app/core/logfn.h"
#include "app/core/resilientstream.h"
#include "app/device/commandstore.h"
#include "app/device/localagentcheck.h"
#include "app/device/processrunner.h"
#include "app/device/taskfiles.h"

#include "json/json.h"
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb {

class Completion;

// What the handler did with one command row.
enum class HandleOutcome { foreignDevice, notPending, duplicate, done, failed };

QString handleOutcomeName(HandleOutcome outcome);

// The result text of a command whose run this program ended before it could finish.
extern const QString commandInterruptedText;

// The last `max` UTF-16 code units of `text`, or the text itself when it is not longer.
// A result object with one entry.
Json resultObject(const char *key, Json value);

QString _tail(const QString &text, qsizetype max = 4000);
// The JSON value of the text, or its last 100,000 characters when it is not JSON.
Json _parseJson(const QString &text);

// The outside world that commands reach; tests replace parts of it.
struct CommandCollaborators {
    // Empty: the real runner, whose processes end when the handler is shut down.
    ProcessRunner runProcess;
    LocalAgentCheck checkLocalAgentName = kb::checkLocalAgentName;
    TaskFileWriter writeTaskFile = writeTaskFileToDisk;
    TaskFileRemover removeTaskFile = removeTaskFileFromDisk;
    QString program = QStringLiteral("claude");
    std::chrono::milliseconds researchTimeout = std::chrono::seconds(900);
    LogFn log; // optional: results that cannot be written yet, failed handlings
    // Pauses between tries to write a result; the last one repeats for as long as the program runs.
    QList<std::chrono::milliseconds> finishRetryDelays = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                                          std::chrono::seconds(5),  std::chrono::seconds(10),
                                                          std::chrono::seconds(30), std::chrono::seconds(60)};
    DelayFn delay; // the ordinary timed wait when empty
    // Optional: sees every outcome, also those that write nothing (a lost claim, a duplicate).
    std::function<void(HandleOutcome)> observeOutcome;
};

// Runs each command addressed to this device at most once: takes the row, claims it (pending to running),
// carries it out and writes the result. `agent_task` commands run one at a time, in arrival order; every
// other command runs at once. Held through a shared pointer: a command that is under way keeps its handler
// alive until its result is written.
class DeviceCommandHandler : public std::enable_shared_from_this<DeviceCommandHandler> {
public:
    using HandledCallback = std::function<void(HandleOutcome)>;
    using RunningCallback = std::function<void(int running)>;

    static std::shared_ptr<DeviceCommandHandler> create(QString deviceId, std::shared_ptr<CommandStore> store,
                                                        HandledCallback onHandled, RunningCallback onRunning,
                                                        CommandCollaborators collaborators = {});

    // Takes one device_commands row. May be called for many rows at once.
    QCoro::Task<HandleOutcome> handle(Json row);

    int running() const { return _running; }
    // The commands claimed here whose result is not written yet.
    QStringList runningIds() const { return _runningIds.values(); }

    // Takes nothing in any more: no claim is made afterwards, and a claim that is under way and wins is
    // handed back unrun. Commands already running go on to their end.
    void stopIntake();

    // Ends every process that a command of this handler runs; such a command fails as interrupted.
    // Nothing is claimed afterwards.
    void shutDown();

private:
    DeviceCommandHandler(QString deviceId, std::shared_ptr<CommandStore> store, HandledCallback onHandled,
                         RunningCallback onRunning, CommandCollaborators collaborators);

    // A refusal of a local run: its message for the result.
    struct Refusal {
        QString message;
    };
    struct FoundAgent {
        QString folder;
        QString name; // resolved, as `claude` writes it
    };

    QCoro::Task<HandleOutcome> _take(Json row);
    QCoro::Task<HandleOutcome> _queueAgentTask(QString id, Json row);
    QCoro::Task<HandleOutcome> _claimAndRun(QString id, Json row, bool agentTask);
    QCoro::Task<HandleOutcome> _run(QString id, Json row, bool agentTask);
    QCoro::Task<HandleOutcome> _runKind(QString id, QString kind, Json payload, bool agentTask);
    QCoro::Task<HandleOutcome> _fail(QString id, Json result);
    QCoro::Task<HandleOutcome> _fail(QString id, QString message);
    // Writes the result; a failed write is logged and tried again until it succeeds.
    QCoro::Task<> _finish(QString id, bool ok, Json result);
    QCoro::Task<ProcessOutcome> _runProcess(QStringList arguments, QString folder,
                                            std::chrono::milliseconds timeout);
    void _setRunning(int running);
    void _log(const QString &status, const std::optional<QString> &error = std::nullopt) const;

    QCoro::Task<HandleOutcome> _runResearch(QString id, Json payload);
    QCoro::Task<HandleOutcome> _agentTask(QString id, Json payload);
    QCoro::Task<HandleOutcome> _agentTaskRun(QString id, Json payload, std::optional<QString> *taskFile);
    // The local agent named by `agentId`, checked and resolved; std::nullopt with `refusal` set otherwise.
    QCoro::Task<std::optional<FoundAgent>> _findAgent(QString agentId, Refusal *refusal);

    QString _deviceId;
    std::shared_ptr<CommandStore> _store;
    HandledCallback _onHandled;
    RunningCallback _onRunning;
    CommandCollaborators _collaborators;
    QSet<QString> _taken;
    QSet<QString> _runningIds;
    std::shared_ptr<Completion> _agentTaskQueue;
    std::shared_ptr<ProcessGroup> _processes;
    int _running = 0;
    bool _shutDown = false;
    bool _intakeStopped = false;
};

} // namespace kb

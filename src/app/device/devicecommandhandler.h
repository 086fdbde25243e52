#pragma once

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

// The last `max` UTF-16 code units of `text`, or the text itself when it is not longer.
// A result object with one entry.
Json resultObject(const char *key, Json value);

QString _tail(const QString &text, qsizetype max = 4000);
// The JSON value of the text, or its last 100,000 characters when it is not JSON.
Json _parseJson(const QString &text);

// The outside world that commands reach; tests replace parts of it.
struct CommandCollaborators {
    ProcessRunner runProcess = kb::runProcess;
    LocalAgentCheck checkLocalAgentName = kb::checkLocalAgentName;
    TaskFileWriter writeTaskFile = writeTaskFileToDisk;
    TaskFileRemover removeTaskFile = removeTaskFileFromDisk;
    QString program = QStringLiteral("claude");
    std::chrono::milliseconds researchTimeout = std::chrono::seconds(900);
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
    void _setRunning(int running);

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
    std::shared_ptr<Completion> _agentTaskQueue;
    int _running = 0;
};

} // namespace kb

// The two command kinds that start `claude` with one of the user's local agents.

#include "app/device/commandline.h"
#include "app/device/devicecommandhandler.h"
#include "app/device/payload.h"

#include <limits>

namespace kb {

namespace {

constexpr qsizetype commandLineBudget = 28000;
constexpr qsizetype agentTaskErrorLimit = 500;

QString cut(const QString &message) {
    return message.left(agentTaskErrorLimit);
}

// What the text takes up on a Windows command line, where QProcess escapes every double quote: a JSON
// prompt can grow by half.
qsizetype commandLineLength(const QString &text) {
    return qsizetype(quotedArgumentLength(
        std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()), std::size_t(text.size()))));
}

// Every option first, then "--": `claude` reads any argument that starts with "-" as an option, even
// inside the prompt, but nothing after "--".
QStringList claudeArguments(const QString &agent, const QStringList &moreOptions, const QString &prompt) {
    QStringList arguments{QStringLiteral("-p"),
                          QStringLiteral("--agent"),
                          agent,
                          QStringLiteral("--output-format"),
                          QStringLiteral("json"),
                          QStringLiteral("--permission-mode"),
                          QStringLiteral("dontAsk")};
    arguments << moreOptions << QStringLiteral("--") << prompt;
    return arguments;
}

// At most what a timer can hold: a longer limit would wrap around.
std::chrono::milliseconds secondsToMilliseconds(qint64 seconds) {
    constexpr qint64 limit = longestProcessTimeout.count() / 1000;
    return seconds > limit ? longestProcessTimeout
                           : std::chrono::milliseconds(std::max(seconds, -limit) * 1000);
}

Json timeoutResult(int exitCode) {
    Json result = resultObject("error", "timeout after 15 minutes");
    result["exit_code"] = exitCode;
    return result;
}

} // namespace

QCoro::Task<std::optional<DeviceCommandHandler::FoundAgent>>
DeviceCommandHandler::_findAgent(QString agentId, Refusal *refusal) {
    const QList<Agent> agents = co_await _store->listAgents();
    const Agent *agent = nullptr;
    for (const Agent &candidate : agents) {
        if (candidate.id == agentId) {
            agent = &candidate;
            break;
        }
    }
    if (!agent) {
        refusal->message = QStringLiteral("agent not found");
        co_return std::nullopt;
    }
    if (!agent->isLocal()) {
        refusal->message = QStringLiteral("agent is not a local agent");
        co_return std::nullopt;
    }
    if (agent->deviceId != _deviceId) {
        refusal->message = QStringLiteral("agent belongs to another device");
        co_return std::nullopt;
    }
    const QString folder = fieldText(*agent->config, "folder").value_or(QString());
    const QString name = fieldText(*agent->config, "agent").value_or(QString());
    if (folder.isEmpty() || name.isEmpty()) {
        refusal->message = QStringLiteral("agent config needs folder and agent");
        co_return std::nullopt;
    }
    const AgentNameCheck check = co_await _collaborators.checkLocalAgentName(name, folder);
    if (!check.agent) {
        refusal->message = check.error.value_or(QString());
        co_return std::nullopt;
    }
    co_return FoundAgent{folder, *check.agent};
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_runResearch(QString id, Json payload) {
    const QString topic = fieldText(payload, "topic").value_or(QString()).trimmed();
    if (topic.isEmpty())
        co_return co_await _fail(id, QStringLiteral("payload.topic is required"));
    const std::optional<QString> agentId = fieldText(payload, "agent_id");
    if (!agentId)
        co_return co_await _fail(id, QStringLiteral("payload.agent_id is required"));
    Refusal refusal;
    const std::optional<FoundAgent> agent = co_await _findAgent(*agentId, &refusal);
    if (!agent)
        co_return co_await _fail(id, refusal.message);

    QString prompt = topic;
    if (const std::optional<QString> kbId = fieldText(payload, "kb_id"))
        prompt += QStringLiteral("\n\n(knowledge base: ") + *kbId + u')';
    const ProcessOutcome outcome = co_await _runProcess(claudeArguments(agent->name, {}, prompt),
                                                        agent->folder, _collaborators.researchTimeout);
    if (outcome.timedOut)
        co_return co_await _fail(id, timeoutResult(outcome.exitCode));

    Json result = resultObject("exit_code", outcome.exitCode);
    result["output"] = _parseJson(outcome.stdoutText);
    if (!outcome.stderrText.trimmed().isEmpty())
        result["stderr"] = toStdString(_tail(outcome.stderrText));
    const bool ok = outcome.exitCode == 0;
    co_await _finish(id, ok, std::move(result));
    co_return ok ? HandleOutcome::done : HandleOutcome::failed;
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_agentTask(QString id, Json payload) {
    std::optional<QString> taskFile;
    std::exception_ptr error;
    HandleOutcome outcome = HandleOutcome::failed;
    try {
        outcome = co_await _agentTaskRun(id, std::move(payload), &taskFile);
    } catch (...) {
        error = std::current_exception();
    }
    // The task file goes whatever happened, before an error moves on to the handler's guard.
    if (taskFile)
        co_await _collaborators.removeTaskFile(*taskFile);
    if (error)
        std::rethrow_exception(error);
    co_return outcome;
}

QCoro::Task<HandleOutcome> DeviceCommandHandler::_agentTaskRun(QString id, Json payload,
                                                               std::optional<QString> *taskFile) {
    QString prompt = fieldText(payload, "prompt").value_or(QString());
    if (prompt.isEmpty())
        co_return co_await _fail(id, QStringLiteral("payload.prompt is required"));
    const QString schema = fieldText(payload, "schema").value_or(QString());
    const std::optional<QString> agentId = fieldText(payload, "agent_id");
    if (!agentId)
        co_return co_await _fail(id, QStringLiteral("payload.agent_id is required"));
    Refusal refusal;
    const std::optional<FoundAgent> agent = co_await _findAgent(*agentId, &refusal);
    if (!agent)
        co_return co_await _fail(id, cut(refusal.message));

    const auto numberOr = [&payload](const char *key, qint64 fallback) {
        const std::optional<QString> text = fieldText(payload, key);
        return text ? readWholeNumber(*text).value_or(fallback) : fallback;
    };
    const qint64 turns = numberOr("max_turns", 10);
    const qint64 timeoutSeconds = numberOr("timeout_s", 900);

    const qsizetype schemaLength = schema.isEmpty() ? 0 : commandLineLength(schema);
    if (commandLineLength(prompt) + schemaLength > commandLineBudget) {
        if (schemaLength > commandLineBudget)
            co_return co_await _fail(id, QStringLiteral("schema too long for the command line"));
        const QString path = co_await _collaborators.writeTaskFile(
            agent->folder, QStringLiteral(".kb-task-") + id + QStringLiteral(".md"), prompt);
        *taskFile = path;
        prompt = QStringLiteral("Read the task from ") + path + QStringLiteral(" and follow it.");
    }

    QStringList options{QStringLiteral("--max-turns"), QString::number(turns)};
    if (!schema.isEmpty())
        options << QStringLiteral("--json-schema") << schema;
    const ProcessOutcome outcome = co_await _runProcess(claudeArguments(agent->name, options, prompt),
                                                        agent->folder, secondsToMilliseconds(timeoutSeconds));

    const QString stderrText = outcome.stderrText.trimmed();
    if (outcome.timedOut)
        co_return co_await _fail(id, cut(QStringLiteral("timeout after %1 seconds").arg(timeoutSeconds)));
    if (outcome.exitCode != 0) {
        const QString message =
            stderrText.isEmpty() ? QStringLiteral("exit code %1").arg(outcome.exitCode) : stderrText;
        co_return co_await _fail(id, cut(message));
    }
    if (outcome.stdoutText.trimmed().isEmpty()) {
        const QString message = stderrText.isEmpty() ? QStringLiteral("empty output") : stderrText;
        co_return co_await _fail(id, cut(message));
    }
    co_await _finish(id, true, resultObject("stdout", toStdString(outcome.stdoutText)));
    co_return HandleOutcome::done;
}

} // namespace kb

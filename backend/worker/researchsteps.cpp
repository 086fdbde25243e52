#include "worker/researchsteps.h"

#include "worker/demoresearch.h"
#include "worker/devicetasks.h"

#include <QUuid>
#include <algorithm>

namespace kb::worker {
namespace {

// A desktop that died in the middle of a task is given up this long after the task's own time limit.
constexpr int taskGraceSeconds = 60;

std::optional<QString> optionalText(const Json &row, const char *key) {
    const Json value = row.value(key, Json());
    return value.is_string() ? std::optional(toQString(value.get<std::string>())) : std::nullopt;
}

QString text(const Json &row, const char *key) {
    return optionalText(row, key).value_or(QString());
}

std::optional<double> optionalNumber(const Json &row, const char *key) {
    const Json value = row.value(key, Json());
    return value.is_number() ? std::optional(value.get<double>()) : std::nullopt;
}

QString timestamp(const QDateTime &time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// The research counters of the current progress document, carried into the next one.
struct Counters {
    int done = 0;
    int total = 0;
    std::optional<QDateTime> startedAt;
};

Counters countersOf(const Json &progress) {
    Counters counters;
    if (!progress.is_object())
        return counters;
    const Json done = progress.value("done", Json());
    const Json total = progress.value("total", Json());
    counters.done = done.is_number() ? std::max(0, int(done.get<double>())) : 0;
    counters.total = total.is_number() ? std::max(0, int(total.get<double>())) : 0;
    const Json started = progress.value("started_at", Json());
    if (started.is_string()) {
        const QDateTime parsed =
            QDateTime::fromString(toQString(started.get<std::string>()), Qt::ISODateWithMs);
        if (parsed.isValid())
            counters.startedAt = parsed;
    }
    return counters;
}

QString currentText(const RequestFacts &facts) {
    return facts.progress.is_object() ? text(facts.progress, "text") : QString();
}

QString currentStep(const RequestFacts &facts) {
    return facts.progress.is_object() ? text(facts.progress, "step") : QString();
}

// A progress document; the research counters only when the research has begun.
Json progressDoc(const QString &step, const QString &message, const StepContext &context,
                 const std::optional<Counters> &counters = std::nullopt,
                 const std::optional<QDateTime> &eta = std::nullopt) {
    Json doc = Json::object();
    doc["step"] = toStdString(step);
    doc["text"] = toStdString(message);
    if (counters) {
        doc["done"] = counters->done;
        doc["total"] = counters->total;
        if (counters->startedAt)
            doc["started_at"] = toStdString(timestamp(*counters->startedAt));
    }
    if (eta)
        doc["eta_at"] = toStdString(timestamp(*eta));
    doc["updated_at"] = toStdString(timestamp(context.now));
    return doc;
}

StepWrite writeFor(const RequestFacts &facts) {
    StepWrite write;
    write.requestId = facts.id;
    write.expectedStatus = facts.status;
    write.ownerId = facts.ownerId;
    write.deviceId = facts.deviceId.value_or(QString());
    return write;
}

StepDecision decided(StepWrite write, StepDecision::Next next) {
    StepDecision decision;
    decision.write = std::move(write);
    decision.next = next;
    return decision;
}

// What makes a request impossible to carry out, checked before every step: a request can go bad while it
// runs (its anchor node, desktop or agent deleted).
QString inputProblem(const RequestFacts &facts) {
    const QString topic = facts.topic.trimmed();
    if (topic.isEmpty())
        return QStringLiteral("The topic is empty.");
    if (topic.size() > maxTopicLength)
        return QStringLiteral("The topic is too long: %1 characters, at most %2.")
            .arg(topic.size())
            .arg(maxTopicLength);
    if (facts.mode == QStringLiteral("existing") && !facts.anchor)
        return QStringLiteral("The node to place the plan under no longer exists.");
    if (facts.runner == QStringLiteral("device")) {
        if (!facts.device)
            return QStringLiteral("The desktop this research was sent to no longer exists.");
        if (!facts.agent)
            return QStringLiteral("The agent for this research no longer exists.");
        if (facts.agent->kind != QStringLiteral("local"))
            return QStringLiteral("The agent %1 is not a local agent of a desktop.")
                .arg(quoted(facts.agent->name));
        if (facts.agent->deviceId != facts.deviceId)
            return QStringLiteral("The agent %1 does not belong to the desktop %2.")
                .arg(quoted(facts.agent->name), quoted(facts.device->name));
    }
    return {};
}

std::optional<AnchorNode> anchorOf(const RequestFacts &facts) {
    return facts.mode == QStringLiteral("existing") ? facts.anchor : std::nullopt;
}

bool deviceOffline(const RequestFacts &facts, const StepContext &context) {
    return !facts.device->secondsSinceSeen || *facts.device->secondsSinceSeen > context.offlineAfterSeconds;
}

// Follows the agent task a step waits for. onAnswer turns a finished task's answer into the next write.
template <typename OnAnswer>
StepDecision followTask(const RequestFacts &facts, const StepContext &context, const Json &payload,
                        const QString &what, const QString &runningText,
                        const std::optional<Counters> &counters, OnAnswer onAnswer) {
    const QString desktop = quoted(facts.device->name);
    if (!facts.commandId) {
        StepWrite write = writeFor(facts);
        write.commandId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        write.commandPayload = payload;
        write.progress =
            deviceOffline(facts, context)
                ? progressDoc("waiting_for_device",
                              QStringLiteral("Waiting for the desktop %1 to come online.").arg(desktop),
                              context, counters)
                : progressDoc("sent_to_device",
                              QStringLiteral("Sent %1 to the desktop %2; waiting for it to start.")
                                  .arg(what, desktop),
                              context, counters);
        return decided(write, StepDecision::Next::wait);
    }
    if (!facts.command)
        return decided(
            failureWrite(facts,
                         QStringLiteral("The task sent to the desktop %1 was deleted before it finished.")
                             .arg(desktop),
                         context),
            StepDecision::Next::drop);
    const QString status = facts.command->status;
    if (status == QStringLiteral("pending")) {
        const bool offline = deviceOffline(facts, context);
        const QString message =
            offline
                ? QStringLiteral("Waiting for the desktop %1 to come online.").arg(desktop)
                : QStringLiteral("Sent %1 to the desktop %2; waiting for it to start.").arg(what, desktop);
        StepDecision decision;
        decision.next = StepDecision::Next::wait;
        // Only news is written: an unchanged text keeps its time, so a desktop that stays away shows up as
        // "no news" on the screens.
        if (message != currentText(facts)) {
            StepWrite write = writeFor(facts);
            write.progress =
                progressDoc(offline ? "waiting_for_device" : "sent_to_device", message, context, counters);
            decision.write = write;
        }
        return decision;
    }
    if (status == QStringLiteral("running")) {
        if (!facts.commandRunningSeconds) {
            StepWrite write = writeFor(facts);
            write.commandStarted = true;
            write.progress = progressDoc("device_running", runningText, context, counters);
            return decided(write, StepDecision::Next::wait);
        }
        if (*facts.commandRunningSeconds > context.taskTimeoutSeconds + taskGraceSeconds)
            return decided(failureWrite(facts,
                                        QStringLiteral("The desktop %1 did not finish %2 within %3 seconds.")
                                            .arg(desktop, what)
                                            .arg(context.taskTimeoutSeconds),
                                        context),
                           StepDecision::Next::drop);
        return StepDecision{std::nullopt, std::nullopt, StepDecision::Next::wait};
    }
    if (status == QStringLiteral("done") || status == QStringLiteral("failed")) {
        const AgentAnswer answer = readAgentAnswer(status, facts.command->result);
        if (!answer.ok())
            return decided(
                failureWrite(facts,
                             QStringLiteral("The desktop agent could not do %1: %2").arg(what, answer.error),
                             context),
                StepDecision::Next::drop);
        return onAnswer(answer.value);
    }
    return StepDecision{std::nullopt, std::nullopt, StepDecision::Next::wait};
}

StepDecision proposePlan(const RequestFacts &facts, const StepContext &context,
                         const QList<PlannedNode> &nodes) {
    StepWrite write = writeFor(facts);
    write.status = QStringLiteral("awaiting_approval");
    write.plan = planDocument(nodes, anchorOf(facts));
    write.progress = progressDoc(
        "plan_ready",
        QStringLiteral("The plan is ready: %1 nodes. Approve it to start the research.").arg(nodes.size()),
        context);
    write.clearCommand = true;
    write.release = true;
    write.logLine = QStringLiteral("%1 planning -> awaiting_approval").arg(facts.id);
    return decided(write, StepDecision::Next::drop);
}

StepDecision cloudPlanning(const RequestFacts &facts, const StepContext &context) {
    static const QList<std::pair<const char *, const char *>> steps = {
        {"reading", "Demo planner: reading the topic..."},
        {"outlining", "Demo planner: sketching an outline..."},
        {"headings", "Demo planner: choosing the section headings..."},
    };
    qsizetype index = -1;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        if (currentStep(facts) == QLatin1String(steps[i].first))
            index = i;
    }
    if (index + 1 < steps.size()) {
        StepWrite write = writeFor(facts);
        write.progress =
            progressDoc(steps[index + 1].first, QString::fromUtf8(steps[index + 1].second), context);
        return decided(write, StepDecision::Next::step);
    }
    return proposePlan(facts, context, demoPlan(facts.topic));
}

StepDecision devicePlanning(const RequestFacts &facts, const StepContext &context) {
    const Json payload =
        planTaskPayload(*facts.agentId, facts.topic.trimmed(), anchorOf(facts), context.taskTimeoutSeconds);
    return followTask(
        facts, context, payload, QStringLiteral("the planning task"),
        QStringLiteral("The desktop agent on %1 is drafting the plan.").arg(quoted(facts.device->name)),
        std::nullopt, [&](const Json &answer) {
            const PlanRead plan = readProposedNodes(answer.value("nodes", Json()));
            if (!plan.ok())
                return decided(
                    failureWrite(
                        facts, QStringLiteral("The desktop agent's plan is not usable: %1.").arg(plan.error),
                        context),
                    StepDecision::Next::drop);
            return proposePlan(facts, context, plan.nodes);
        });
}

std::optional<QDateTime> estimatedEnd(const RequestFacts &facts, const StepContext &context,
                                      const Counters &counters) {
    const int left = counters.total - counters.done;
    if (facts.runner != QStringLiteral("device"))
        return context.now.addMSecs(qint64(left + 1) * context.step.count());
    if (counters.done == 0 || !counters.startedAt)
        return std::nullopt;
    const qint64 perNode = counters.startedAt->msecsTo(context.now) / counters.done;
    return context.now.addMSecs(perNode * left);
}

StepDecision startResearch(const RequestFacts &facts, const StepContext &context, int total) {
    StepWrite write = writeFor(facts);
    write.status = QStringLiteral("researching");
    Counters counters{0, total, context.now};
    const QString message = facts.runner == QStringLiteral("device")
                                ? QStringLiteral("Research started: %1 nodes to fill.").arg(total)
                                : QStringLiteral("Demo research started: %1 nodes to fill.").arg(total);
    write.progress =
        progressDoc("researching", message, context, counters, estimatedEnd(facts, context, counters));
    write.staged = Json::object();
    write.clearCommand = true;
    write.logLine = QStringLiteral("%1 approved -> researching").arg(facts.id);
    return decided(write, StepDecision::Next::step);
}

// Stages one node's sections and counts it done.
StepDecision stageNode(const RequestFacts &facts, const StepContext &context, const PlannedNode &node,
                       const Json &sections, Counters counters) {
    StepWrite write = writeFor(facts);
    Json staged = facts.staged.is_object() ? facts.staged : Json::object();
    staged[toStdString(node.key)] = sections;
    write.staged = staged;
    counters.done += 1;
    const QString message = facts.runner == QStringLiteral("device")
                                ? QStringLiteral("Researched %1 (%2 of %3).")
                                      .arg(quoted(node.label))
                                      .arg(counters.done)
                                      .arg(counters.total)
                                : QStringLiteral("Demo research: wrote %1 (%2 of %3).")
                                      .arg(quoted(node.label))
                                      .arg(counters.done)
                                      .arg(counters.total);
    write.progress =
        progressDoc("researching", message, context, counters, estimatedEnd(facts, context, counters));
    write.clearCommand = true;
    return decided(write, StepDecision::Next::step);
}

QStringList pathTo(const QList<PlannedNode> &plan, const PlannedNode &node) {
    QStringList path{node.label};
    std::optional<QString> parent = node.parent;
    for (int guard = 0; parent && guard <= maxPlanDepth; ++guard) {
        const auto it =
            std::find_if(plan.begin(), plan.end(), [&](const PlannedNode &n) { return n.key == *parent; });
        if (it == plan.end())
            break;
        path.prepend(it->label);
        parent = it->parent;
    }
    return path;
}

StepDecision researchNode(const RequestFacts &facts, const StepContext &context,
                          const QList<PlannedNode> &plan, const PlannedNode &node, const Counters &counters) {
    if (facts.runner != QStringLiteral("device"))
        return stageNode(facts, context, node, demoSections(facts.topic, node), counters);
    const Json payload = sectionsTaskPayload(*facts.agentId, facts.topic.trimmed(), node, pathTo(plan, node),
                                             context.taskTimeoutSeconds);
    const QString what = QStringLiteral("the research of %1").arg(quoted(node.label));
    return followTask(
        facts, context, payload, what,
        QStringLiteral("The desktop agent on %1 is researching %2 (%3 of %4).")
            .arg(quoted(facts.device->name), quoted(node.label))
            .arg(counters.done + 1)
            .arg(counters.total),
        counters, [&](const Json &answer) {
            const SectionsRead sections = sectionsFromAnswer(answer, node.headings);
            if (!sections.error.isEmpty())
                return decided(
                    failureWrite(
                        facts,
                        QStringLiteral("The desktop agent could not do %1: %2.").arg(what, sections.error),
                        context),
                    StepDecision::Next::drop);
            return stageNode(facts, context, node, sections.sections, counters);
        });
}

StepDecision writeTree(const RequestFacts &facts, const StepContext &context, const QList<PlannedNode> &plan,
                       Counters counters) {
    TreeWrite tree;
    tree.requestId = facts.id;
    tree.ownerId = facts.ownerId;
    tree.kbId = facts.kbId;
    tree.rows = treeRows(facts.id, plan, facts.staged);
    counters.done = counters.total;
    tree.progress = progressDoc(
        "done",
        QStringLiteral("Research finished: %1 nodes added to the knowledge base.").arg(counters.total),
        context, counters);
    tree.logLine = QStringLiteral("%1 researching -> done").arg(facts.id);
    StepDecision decision;
    decision.tree = std::move(tree);
    decision.next = StepDecision::Next::drop;
    return decision;
}

} // namespace

bool isActiveResearchStatus(const QString &status) {
    return status == QStringLiteral("planning") || status == QStringLiteral("approved") ||
           status == QStringLiteral("researching");
}

RequestFacts RequestFacts::fromJson(const Json &row) {
    RequestFacts facts;
    facts.id = text(row, "id");
    facts.ownerId = text(row, "owner_id");
    facts.kbId = text(row, "kb_id");
    facts.topic = text(row, "topic");
    facts.mode = text(row, "mode");
    facts.status = text(row, "status");
    facts.runner = text(row, "runner");
    facts.anchorId = optionalText(row, "anchor_node");
    facts.deviceId = optionalText(row, "device_id");
    facts.agentId = optionalText(row, "agent_id");
    facts.plan = row.value("plan", Json());
    facts.progress = row.value("progress", Json());
    const Json staged = row.value("staged", Json());
    facts.staged = staged.is_object() ? staged : Json::object();
    facts.held = row.value("held", Json()) == Json(true);
    const Json anchor = row.value("anchor", Json());
    if (anchor.is_object())
        facts.anchor = AnchorNode{text(anchor, "id"), text(anchor, "label"), text(anchor, "type")};
    const Json device = row.value("device", Json());
    if (device.is_object())
        facts.device = DeviceInfo{text(device, "name"), optionalNumber(device, "seen_s")};
    const Json agent = row.value("agent", Json());
    if (agent.is_object())
        facts.agent = AgentInfo{text(agent, "name"), text(agent, "kind"), optionalText(agent, "device_id")};
    facts.commandId = optionalText(row, "command_id");
    const Json command = row.value("command", Json());
    if (command.is_object())
        facts.command = CommandInfo{text(command, "status"), command.value("result", Json())};
    facts.commandRunningSeconds = optionalNumber(row, "command_running_s");
    return facts;
}

Json StepWrite::toJson() const {
    Json item = Json::object();
    item["id"] = toStdString(requestId);
    item["expected"] = toStdString(expectedStatus);
    item["status"] = status ? Json(toStdString(*status)) : Json();
    item["progress"] = progress.value_or(Json());
    item["plan"] = plan.value_or(Json());
    item["set_reason"] = setReason;
    item["reason"] = reason ? Json(toStdString(*reason)) : Json();
    item["staged"] = staged.value_or(Json());
    item["command_id"] = commandId ? Json(toStdString(*commandId)) : Json();
    item["payload"] = commandPayload.value_or(Json());
    item["device_id"] = deviceId.isEmpty() ? Json() : Json(toStdString(deviceId));
    item["owner_id"] = toStdString(ownerId);
    item["clear_command"] = clearCommand;
    item["command_started"] = commandStarted;
    item["release"] = release;
    item["finish"] = finish;
    return item;
}

StepWrite failureWrite(const RequestFacts &facts, const QString &reason, const StepContext &context) {
    StepWrite write = writeFor(facts);
    write.status = QStringLiteral("failed");
    write.setReason = true;
    write.reason = reason;
    Counters counters = countersOf(facts.progress);
    const bool counting = counters.total > 0 && facts.status == QStringLiteral("researching");
    write.progress = progressDoc("failed", QStringLiteral("Stopped: %1").arg(reason), context,
                                 counting ? std::optional(counters) : std::nullopt);
    write.clearCommand = true;
    write.finish = true;
    write.logLine = QStringLiteral("%1 %2 -> failed: %3").arg(facts.id, facts.status, reason);
    return write;
}

StepDecision decideStep(const RequestFacts &facts, const StepContext &context) {
    if (!facts.held || !isActiveResearchStatus(facts.status))
        return StepDecision{std::nullopt, std::nullopt, StepDecision::Next::drop};
    if (const QString problem = inputProblem(facts); !problem.isEmpty())
        return decided(failureWrite(facts, problem, context), StepDecision::Next::drop);
    if (facts.status == QStringLiteral("planning"))
        return facts.runner == QStringLiteral("device") ? devicePlanning(facts, context)
                                                        : cloudPlanning(facts, context);

    const PlanRead plan = readPlanDocument(facts.plan, anchorOf(facts) ? facts.anchorId : std::nullopt);
    if (!plan.ok())
        return decided(
            failureWrite(facts,
                         QStringLiteral("The approved plan cannot be carried out: %1.").arg(plan.error),
                         context),
            StepDecision::Next::drop);
    const QList<PlannedNode> nodes = nodesToResearch(plan.nodes);
    if (facts.status == QStringLiteral("approved"))
        return startResearch(facts, context, int(nodes.size()));

    Counters counters = countersOf(facts.progress);
    counters.total = int(nodes.size());
    counters.done = std::min(counters.done, counters.total);
    if (counters.done >= counters.total)
        return writeTree(facts, context, plan.nodes, counters);
    return researchNode(facts, context, plan.nodes, nodes[counters.done], counters);
}

} // namespace kb::worker

#pragma once

// One step of a research request: from what the rows say now (RequestFacts) to what to write next
// (StepDecision). Pure: the store reads the facts and applies the decision, the worker schedules.

#include "worker/researchplan.h"

#include "json/json.h"
#include <QDateTime>
#include <chrono>
#include <optional>

namespace kb::worker {

inline constexpr int maxTopicLength = 2000;

// What the worker knows about one request at the start of a step, all read from the database.
struct RequestFacts {
    QString id;
    QString ownerId;
    QString kbId;
    QString topic;
    QString mode; // "zero" or "existing"
    QString status;
    QString runner; // "cloud" or "device"
    std::optional<QString> anchorId;
    std::optional<QString> deviceId;
    std::optional<QString> agentId;
    Json plan;
    Json progress;
    Json staged = Json::object(); // sections researched so far, by plan key
    bool held = false;            // this worker holds the claim

    std::optional<AnchorNode> anchor; // the anchor node, when it exists in the request's knowledge base
    struct DeviceInfo {
        QString name;
        std::optional<double> secondsSinceSeen; // absent: never seen
    };
    std::optional<DeviceInfo> device;
    struct AgentInfo {
        QString name;
        QString kind;
        std::optional<QString> deviceId;
    };
    std::optional<AgentInfo> agent;

    std::optional<QString> commandId; // the agent task the request waits for
    struct CommandInfo {
        QString status;
        Json result;
    };
    std::optional<CommandInfo> command;          // absent while commandId names no row (or none is set)
    std::optional<double> commandRunningSeconds; // since the desktop was first seen running it

    // Reads the JSON object the store's facts query yields for one request.
    static RequestFacts fromJson(const Json &row);
};

struct StepContext {
    QDateTime now; // UTC
    std::chrono::milliseconds step;
    int taskTimeoutSeconds = 900;
    int offlineAfterSeconds = 150;
};

// A write to the request row and its job row, applied only while this worker holds the claim and the
// request still has the status the step started from.
struct StepWrite {
    QString requestId;
    QString expectedStatus;
    std::optional<QString> status;
    std::optional<Json> progress;
    std::optional<Json> plan;
    bool setReason = false;
    std::optional<QString> reason;
    std::optional<Json> staged;
    // An agent task to send, addressed to the request's device on behalf of its owner.
    std::optional<QString> commandId;
    std::optional<Json> commandPayload;
    QString deviceId;
    QString ownerId;
    bool clearCommand = false;
    bool commandStarted = false;
    bool release = false; // the request waits for the user: give up the claim
    bool finish = false;  // the request ended: remove the job
    QString logLine;

    Json toJson() const;
};

// The last write of a successful research: the nodes, the final status and progress, in one transaction.
struct TreeWrite {
    QString requestId;
    QString ownerId;
    QString kbId;
    Json rows;
    Json progress;
    QString logLine;
};

struct StepDecision {
    enum class Next { step, wait, drop };
    std::optional<StepWrite> write;
    std::optional<TreeWrite> tree;
    Next next = Next::step;
};

StepDecision decideStep(const RequestFacts &facts, const StepContext &context);

// The end of a request with a reason (also used when a write keeps failing).
StepWrite failureWrite(const RequestFacts &facts, const QString &reason, const StepContext &context);

bool isActiveResearchStatus(const QString &status);

} // namespace kb::worker

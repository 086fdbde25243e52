#pragma once

// The agent tasks the worker sends to a desktop (runner "device"): their prompts and the JSON schemas
// the answers must follow, as the payload of an `agent_task` command.

#include "worker/researchplan.h"

#include "json/json.h"

namespace kb::worker {

// Payload asking for a plan of the topic; with an anchor, the plan is to go under that node.
Json planTaskPayload(const QString &agentId, const QString &topic, const std::optional<AnchorNode> &anchor,
                     int timeoutSeconds);

// Payload asking for the sections of one plan node; path holds the labels from the top down to the node.
Json sectionsTaskPayload(const QString &agentId, const QString &topic, const PlannedNode &node,
                         const QStringList &path, int timeoutSeconds);

} // namespace kb::worker

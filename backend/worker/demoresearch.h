#pragma once

// The cloud runner's content. The local backend has no research service behind it, so the worker makes a
// plan and section texts from the topic alone and says so in every text it writes.

#include "worker/researchplan.h"

#include "json/json.h"

namespace kb::worker {

// A plan of a few nodes about the topic: the topic itself with background, key ideas (with two children),
// uses and open questions.
QList<PlannedNode> demoPlan(const QString &topic);

// The sections of one node, in its heading order; every body states that it is demo content.
Json demoSections(const QString &topic, const PlannedNode &node);

} // namespace kb::worker

#pragma once

// The plan of a research request as the worker reads, checks and carries it out. Pure functions: no
// database, no clock.

#include "json/json.h"
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kb::worker {

// Limits on what a plan may hold; a plan beyond them ends the request with a reason.
inline constexpr int maxPlanNodes = 200;
inline constexpr int maxHeadingsPerNode = 30;
inline constexpr int maxLabelLength = 300;
inline constexpr int maxPlanDepth = 20;

// A label, topic or name as the worker's texts quote it: in curly quotes, cut to 80 characters.
QString quoted(const QString &text);

struct PlannedNode {
    QString key;
    std::optional<QString> parent; // the parent's key; absent at the top
    QString label;
    QString type;
    QString scope;
    QStringList headings;
    bool existing = false; // the anchor node of mode "existing": already in the knowledge base
};

// Either nodes or an error text for the request's reason.
struct PlanRead {
    QList<PlannedNode> nodes;
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// Reads and checks a list of plan nodes as an agent proposed them (keys, parents, labels, types, scopes,
// headings): keys unique, every parent in the plan, no cycles, within the limits above.
PlanRead readProposedNodes(const Json &nodes);

// The plan document stored in research_requests.plan. With an anchor, the anchor comes first as an
// existing node (its key is the anchor's node id) and the proposed top-level nodes hang under it.
struct AnchorNode {
    QString id;
    QString label;
    QString type;
};
Json planDocument(const QList<PlannedNode> &nodes, const std::optional<AnchorNode> &anchor);

// Reads a stored plan document back for the research. anchorId is the request's anchor in mode "existing".
PlanRead readPlanDocument(const Json &plan, const std::optional<QString> &anchorId);

// The nodes the research fills, in plan order (the existing anchor left out).
QList<PlannedNode> nodesToResearch(const QList<PlannedNode> &plan);

// The id of the knowledge-base node made for one plan node: derived from the request and the key, so the
// same node can never be written twice and children find their parent's id without a lookup.
QString nodeIdFor(const QString &requestId, const QString &key);

// Rows for kb_nodes, parents before children, each with id, parent_id, type, label, scope, sections (from
// staged, by key), ord (position among its siblings in plan order) and top (true when the database has to
// place it after the siblings that are already there).
Json treeRows(const QString &requestId, const QList<PlannedNode> &plan, const Json &staged);

// What an agent task yielded: the JSON answer the task asked for, or an error text.
struct AgentAnswer {
    Json value;
    QString error;
    bool ok() const { return error.isEmpty(); }
};
// Reads the result of a finished agent_task command (status "done" or "failed"). The device stores the
// `claude --output-format json` envelope as result.stdout; the answer is its structured_output, or its
// result text when that holds the JSON.
AgentAnswer readAgentAnswer(const QString &commandStatus, const Json &result);

// The sections of one node from an agent's answer, in the node's heading order (headings the answer
// lacks get empty text; headings it adds come after). An error text when the answer holds no sections.
struct SectionsRead {
    Json sections = Json::object();
    QString error;
};
SectionsRead sectionsFromAnswer(const Json &answer, const QStringList &headings);

} // namespace kb::worker

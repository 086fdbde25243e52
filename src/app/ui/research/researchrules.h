#pragma once

// The research screens' rules as plain functions of a request and the time: which statuses count as
// work under way, what the progress lines of a request read, and how a plan is laid out as a tree.

#include "app/data/models.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace kb {

// "planning" and "researching": a worker should be reporting on the request.
bool isActiveStatus(const QString &status);

// Whether a progress report says anything: a text, a total of at least 1 or a step.
bool hasProgress(const std::optional<ResearchProgress> &progress);

// Whole minutes until the eta, rounded up; at least 1, also once the eta has passed. None without an eta.
std::optional<qint64> minutesLeft(const std::optional<QDateTime> &eta, const QDateTime &now);

// For a request under way whose last sign of life (its progress report's time, else the row's) is more
// than 20 minutes old: the whole minutes since then. None otherwise.
std::optional<qint64> staleMinutes(const ResearchRequest &request, const QDateTime &now);

// The lines under a request, in the order they are shown; an empty text is a line not shown.
struct ProgressLines {
    bool waiting = false; // "Waiting for the worker to pick this up..."
    QString text;         // the worker's own message
    bool hasBar = false;
    double barValue = 0;  // done / total, clamped to 0…1
    QString barLabel;     // "7 / 5": the numbers as reported
    QString minutesLeft;  // "about 3 min left"
    QString noNews;       // "No news for 21 min: …"

    bool isEmpty() const {
        return !waiting && text.isEmpty() && !hasBar && minutesLeft.isEmpty() && noNews.isEmpty();
    }
    bool operator==(const ProgressLines &) const = default;
};

ProgressLines progressLines(const ResearchRequest &request, const QDateTime &now);

// One node of a plan as the plan tree shows it.
struct PlanBlock {
    int depth = 0;
    QString label;
    QString type;
    QList<QString> headings;
};

// The plan depth first from its top-level nodes, children in plan order under their parent. A key's
// children are shown under the first node with that key only, so a plan whose keys repeat (even among a
// node's own ancestors) shows every reachable node once and ends. Nodes whose parent key names no node
// are not reachable and not shown.
QList<PlanBlock> planBlocks(const QList<PlanNode> &plan);

} // namespace kb

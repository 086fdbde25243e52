#include "app/ui/research/researchrules.h"

#include <QSet>
#include <algorithm>
#include <vector>

namespace kb {

namespace {

constexpr qint64 staleAfterMs = 20 * 60 * 1000;

// The quotient rounded toward positive infinity, for either sign of the dividend.
qint64 divideRoundingUp(qint64 dividend, qint64 divisor) {
    const qint64 quotient = dividend / divisor; // C++ cuts toward zero
    return (dividend % divisor > 0) ? quotient + 1 : quotient;
}

} // namespace

bool isActiveStatus(const QString &status) {
    return status == QLatin1String("planning") || status == QLatin1String("researching");
}

bool hasProgress(const std::optional<ResearchProgress> &progress) {
    if (!progress)
        return false;
    return !progress->text.isEmpty() || progress->total >= 1 || !progress->step.isEmpty();
}

std::optional<qint64> minutesLeft(const std::optional<QDateTime> &eta, const QDateTime &now) {
    if (!eta)
        return std::nullopt;
    const qint64 seconds = now.msecsTo(*eta) / 1000; // whole seconds, cut toward zero
    return std::max<qint64>(1, divideRoundingUp(seconds, 60));
}

std::optional<qint64> staleMinutes(const ResearchRequest &request, const QDateTime &now) {
    if (!isActiveStatus(request.status))
        return std::nullopt;
    std::optional<QDateTime> lastSign = request.progress ? request.progress->updatedAt : std::nullopt;
    if (!lastSign)
        lastSign = request.updatedAt;
    if (!lastSign)
        return std::nullopt;
    const qint64 silentMs = lastSign->msecsTo(now);
    if (silentMs <= staleAfterMs)
        return std::nullopt;
    return silentMs / (60 * 1000);
}

ProgressLines progressLines(const ResearchRequest &request, const QDateTime &now) {
    ProgressLines lines;
    const bool active = isActiveStatus(request.status);
    const std::optional<ResearchProgress> &progress = request.progress;
    lines.waiting = active && !hasProgress(progress);
    if (progress) {
        lines.text = progress->text;
        if (progress->total > 0 && !request.awaitingApproval()) {
            lines.hasBar = true;
            lines.barValue = std::clamp(double(progress->done) / double(progress->total), 0.0, 1.0);
            lines.barLabel = QStringLiteral("%1 / %2").arg(progress->done).arg(progress->total);
        }
    }
    if (active) {
        if (const auto minutes = minutesLeft(progress ? progress->etaAt : std::nullopt, now))
            lines.minutesLeft = QStringLiteral("about %1 min left").arg(*minutes);
    }
    if (const auto minutes = staleMinutes(request, now))
        lines.noNews =
            QStringLiteral("No news for %1 min: the worker or your desktop app may be stopped").arg(*minutes);
    return lines;
}

QList<PlanBlock> planBlocks(const QList<PlanNode> &plan) {
    const PlanNodeChildren groups = planChildren(plan);
    QList<PlanBlock> blocks;
    const auto top = groups.find(std::nullopt);
    if (top == groups.end())
        return blocks;

    // Depth first without recursion, so that no plan, however deep, can exhaust the stack.
    struct Walk {
        const QList<PlanNode> *group;
        qsizetype next;
        int depth;
    };
    std::vector<Walk> walks{{&top->second, 0, 0}};
    QSet<QString> walkedKeys;
    while (!walks.empty()) {
        Walk &walk = walks.back();
        if (walk.next == walk.group->size()) {
            walks.pop_back();
            continue;
        }
        const PlanNode &node = (*walk.group)[walk.next++];
        const int depth = walk.depth;
        blocks.append({depth, node.label, node.type, node.headings});
        if (walkedKeys.contains(node.key))
            continue;
        walkedKeys.insert(node.key);
        const auto children = groups.find(node.key);
        if (children != groups.end())
            walks.push_back({&children->second, 0, depth + 1});
    }
    return blocks;
}

} // namespace kb

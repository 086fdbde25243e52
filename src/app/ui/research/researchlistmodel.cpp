#include "app/ui/research/researchlistmodel.h"

namespace kb {

namespace {

bool sameProgress(const std::optional<ResearchProgress> &a, const std::optional<ResearchProgress> &b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    return a->done == b->done && a->total == b->total && a->etaAt == b->etaAt &&
           a->updatedAt == b->updatedAt && a->text == b->text && a->step == b->step;
}

bool samePlanNode(const PlanNode &a, const PlanNode &b) {
    return a.key == b.key && a.label == b.label && a.parent == b.parent && a.type == b.type &&
           a.headings == b.headings;
}

} // namespace

bool sameResearchRequest(const ResearchRequest &a, const ResearchRequest &b) {
    // The cheap fields first: a request that changed almost always changed its status, times or progress.
    if (a.id != b.id || a.status != b.status || a.updatedAt != b.updatedAt ||
        !sameProgress(a.progress, b.progress) || a.topic != b.topic || a.mode != b.mode ||
        a.runner != b.runner || a.reason != b.reason || a.plan.size() != b.plan.size())
        return false;
    for (qsizetype i = 0; i < a.plan.size(); ++i) {
        if (!samePlanNode(a.plan[i], b.plan[i]))
            return false;
    }
    return true;
}

QVariant ResearchListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ResearchRequest &request = rows()[index.row()];
    switch (role) {
    case IdRole:
        return request.id;
    case TopicRole:
        return request.topic;
    case StatusRole:
        return request.status;
    case DeviceRunnerRole:
        return request.runner == QLatin1String("device");
    case RequestRole:
        return QVariant::fromValue(request);
    default:
        return {};
    }
}

QHash<int, QByteArray> ResearchListModel::roleNames() const {
    return {{IdRole, "requestId"},
            {TopicRole, "topic"},
            {StatusRole, "status"},
            {DeviceRunnerRole, "deviceRunner"},
            {RequestRole, "request"}};
}

void ResearchListModel::deliver(QList<ResearchRequest> requests) {
    deliverLive(LiveRows<ResearchRequest>{std::move(requests), std::nullopt});
}

void ResearchListModel::deliverLive(const LiveRows<ResearchRequest> &requests) {
    emit aboutToDeliver();
    const QList<QString> touched = applyLive(requests);
    if (!_present) {
        _present = true;
        emit presentChanged();
    }
    emit delivered(touched);
}

} // namespace kb

#include "app/ui/research/researchdetailmodel.h"

#include "app/ui/viewformat.h"

namespace kb {

namespace {

bool samePlan(const QList<PlanNode> &a, const QList<PlanNode> &b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].label != b[i].label || a[i].parent != b[i].parent ||
            a[i].type != b[i].type || a[i].headings != b[i].headings)
            return false;
    }
    return true;
}

} // namespace

QVariant PlanTreeModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= _blocks.size())
        return {};
    const PlanBlock &block = _blocks[index.row()];
    switch (role) {
    case DepthRole:
        return block.depth;
    case LabelRole:
        return block.label;
    case TypeRole:
        return block.type;
    case HeadingsRole:
        return QStringList(block.headings);
    default:
        return {};
    }
}

QHash<int, QByteArray> PlanTreeModel::roleNames() const {
    return {{DepthRole, "depth"}, {LabelRole, "label"}, {TypeRole, "type"}, {HeadingsRole, "headings"}};
}

void PlanTreeModel::setPlan(const QList<PlanNode> &plan) {
    if (samePlan(plan, _plan))
        return;
    // A plan has tens of nodes and changes once, when the planner has finished: laid out anew.
    beginResetModel();
    _plan = plan;
    _blocks = planBlocks(plan);
    endResetModel();
}

ResearchDetailModel::ResearchDetailModel(QObject *parent) : QObject(parent), _plan(new PlanTreeModel(this)) {}

void ResearchDetailModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit backendChanged();
}

void ResearchDetailModel::setList(ResearchListModel *list) {
    if (list == _list)
        return;
    disconnect(_listConnection);
    _list = list;
    if (_list)
        _listConnection =
            connect(_list, &ResearchListModel::delivered, this, &ResearchDetailModel::_onDelivered);
    _follow();
}

void ResearchDetailModel::setRequestId(const QString &id) {
    if (id == _requestId)
        return;
    _requestId = id;
    _follow();
}

void ResearchDetailModel::_onDelivered(const QList<QString> &touched) {
    if (touched.contains(_requestId))
        _follow();
}

void ResearchDetailModel::_follow() {
    const ResearchRequest *request = _list ? _list->find(_requestId) : nullptr;
    if (request) {
        _request = *request;
        _plan->setPlan(request->plan);
    } else {
        _request.reset();
        _plan->setPlan({});
    }
    emit requestChanged();
}

QString ResearchDetailModel::modeText() const {
    if (!_request)
        return {};
    return _request->mode == QLatin1String("zero") ? QStringLiteral("from zero")
                                                   : QStringLiteral("into existing tree");
}

QString ResearchDetailModel::runnerText() const {
    return _request && _request->runner == QLatin1String("device") ? QStringLiteral(" - my desktop agent")
                                                                  : QString();
}

void ResearchDetailModel::_setBusy(bool busy) {
    if (busy == _busy)
        return;
    _busy = busy;
    emit busyChanged();
}

void ResearchDetailModel::decide(bool approve) {
    if (_busy || !_backend || !_request)
        return;
    _decide(approve);
}

QCoro::Task<> ResearchDetailModel::_decide(bool approve) {
    QPointer self(this);
    _setBusy(true);
    std::exception_ptr failure;
    try {
        QCoro::Task<> deciding = _backend->decidePlan(_requestId, approve);
        co_await std::move(deciding);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        emit message(errorMessage(failure));
    _setBusy(false);
}

} // namespace kb

#include "app/ui/kbs/kbtreemodel.h"

#include "app/ui/viewformat.h"

namespace kb {

QVariantMap nodeContent(const KbNode &node) {
    QVariantList sections;
    for (const auto &[heading, body] : node.sections->items()) {
        sections.append(QVariantMap{{QStringLiteral("heading"), toQString(heading)},
                                    {QStringLiteral("body"), jsonText(body)}});
    }
    return {{QStringLiteral("id"), node.id},         {QStringLiteral("label"), node.label},
            {QStringLiteral("status"), node.status}, {QStringLiteral("type"), node.type},
            {QStringLiteral("scope"), node.scope},   {QStringLiteral("sections"), sections}};
}

QVariant KbTreeModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || std::size_t(index.row()) >= _rows.size())
        return {};
    const Row &row = _rows[std::size_t(index.row())];
    switch (role) {
    case IdRole:
        return row.node->id;
    case LabelRole:
        return row.node->label;
    case TypeRole:
        return row.node->type;
    case DepthRole:
        return row.depth;
    case HasChildrenRole:
        return !row.children.empty();
    case ExpandedRole:
        return !row.children.empty() && _expanded.contains(row.node->id);
    default:
        return {};
    }
}

QHash<int, QByteArray> KbTreeModel::roleNames() const {
    return {{IdRole, "nodeId"},
            {LabelRole, "label"},
            {TypeRole, "type"},
            {DepthRole, "depth"},
            {HasChildrenRole, "hasChildren"},
            {ExpandedRole, "expanded"}};
}

std::vector<KbTreeModel::Row> KbTreeModel::_visibleRows(NodeChildren::Children siblings, int depth) const {
    struct Walk {
        NodeChildren::Children siblings;
        std::size_t next;
        int depth;
    };
    std::vector<Row> rows;
    std::vector<Walk> walks{{siblings, 0, depth}};
    // Node ids are unique in a knowledge base; should two nodes share one, its children are still walked
    // only once, so the walk always ends.
    QSet<QString> walked;
    while (!walks.empty()) {
        Walk &walk = walks.back();
        if (walk.next == walk.siblings.size()) {
            walks.pop_back();
            continue;
        }
        const KbNode *node = walk.siblings[walk.next++];
        const int nodeDepth = walk.depth;
        const NodeChildren::Children children = _index.of(QStringView(node->id));
        rows.push_back({node, children, nodeDepth});
        if (!children.empty() && _expanded.contains(node->id) && !walked.contains(node->id)) {
            walked.insert(node->id);
            walks.push_back({children, 0, nodeDepth + 1});
        }
    }
    return rows;
}

void KbTreeModel::setNodes(const QList<KbNode> &nodes) {
    beginResetModel();
    _rows.clear();
    _index = {};
    _nodes = nodes;
    _index = childrenIndex(std::as_const(_nodes));
    const NodeChildren::Children top = _index.of(std::nullopt);
    if (!_seeded) {
        for (const KbNode *node : top)
            _expanded.insert(node->id);
    }
    _rows = _visibleRows(top, 0);
    _seeded = true;
    endResetModel();
}

const KbNode *KbTreeModel::nodeAt(int row) const {
    return row >= 0 && std::size_t(row) < _rows.size() ? _rows[std::size_t(row)].node : nullptr;
}

bool KbTreeModel::hasChildren(int row) const {
    return row >= 0 && std::size_t(row) < _rows.size() && !_rows[std::size_t(row)].children.empty();
}

bool KbTreeModel::toggle(int row) {
    if (!hasChildren(row))
        return false;
    const Row &parent = _rows[std::size_t(row)];
    const auto first = _rows.begin() + row + 1;
    if (_expanded.remove(parent.node->id)) {
        const auto end =
            std::find_if(first, _rows.end(), [&parent](const Row &r) { return r.depth <= parent.depth; });
        if (end != first) {
            beginRemoveRows({}, row + 1, row + int(end - first));
            _rows.erase(first, end);
            endRemoveRows();
        }
    } else {
        _expanded.insert(parent.node->id);
        std::vector<Row> shown = _visibleRows(parent.children, parent.depth + 1);
        beginInsertRows({}, row + 1, row + int(shown.size()));
        _rows.insert(_rows.begin() + row + 1, shown.begin(), shown.end());
        endInsertRows();
    }
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {ExpandedRole});
    return true;
}

KbDetailModel::KbDetailModel(QObject *parent) : QObject(parent), _tree(new KbTreeModel(this)) {}

void KbDetailModel::setBackend(KbBackend *backend) {
    if (backend == _backend)
        return;
    _backend = backend;
    emit backendChanged();
    _start();
}

void KbDetailModel::setKbId(const QString &id) {
    if (id == _kbId)
        return;
    _kbId = id;
    emit kbIdChanged();
    _start();
}

void KbDetailModel::setWide(bool wide) {
    if (wide == _wide)
        return;
    _wide = wide;
    emit wideChanged();
}

void KbDetailModel::_start() {
    // The node request runs once per view; a view for another knowledge base is a new view.
    if (_started || !_backend || _kbId.isEmpty())
        return;
    _started = true;
    _load(_kbId);
}

void KbDetailModel::reload() {
    if (!_started || _reloading || _state == State::loading || !_backend)
        return;
    _reloading = true;
    _load(_kbId, true);
}

QCoro::Task<> KbDetailModel::_load(QString kbId, bool again) {
    QPointer self(this);
    QList<KbNode> nodes;
    QString failure;
    try {
        QCoro::Task<QList<KbNode>> loading = _backend->loadNodes(kbId);
        nodes = co_await std::move(loading);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self)
        co_return;
    if (again) {
        _reloading = false;
        if (!failure.isNull())
            co_return;
        // The selected node's content follows its row; a node that went away stays shown as it was.
        for (const KbNode &node : std::as_const(nodes)) {
            if (node.id == _selectedNodeId) {
                _selectedNode = nodeContent(node);
                emit selectionChanged();
                break;
            }
        }
    }
    if (!failure.isNull()) {
        _state = State::failed;
        _error = failure;
    } else if (nodes.isEmpty()) {
        _state = State::empty;
    } else {
        _tree->setNodes(nodes);
        _state = State::ready;
    }
    emit stateChanged();
}

void KbDetailModel::tap(int row) {
    const KbNode *node = _tree->nodeAt(row);
    if (!node)
        return;
    const QVariantMap content = nodeContent(*node);
    _tree->toggle(row);
    _selectedNodeId = content.value(QStringLiteral("id")).toString();
    _selectedNode = content;
    emit selectionChanged();
    if (!_wide)
        emit nodePageRequested(content);
}

} // namespace kb

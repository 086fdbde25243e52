#pragma once

#include "app/data/kbbackend.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <vector>

namespace kb {

// A node's content as NodeView shows it: label, status, type, scope and the sections in the row's order
// as {heading, body} maps, a body that is not a string in its plain text form.
QVariantMap nodeContent(const KbNode &node);

// A knowledge base's tree as the flat list of its visible rows: a node, then, when it is expanded, its
// children one level deeper, in sibling order (ord, then label). Expanding or collapsing a node inserts
// or removes the rows of its visible descendants as one range; nothing else moves.
class KbTreeModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the knowledge-base tree.")
public:
    enum Role { IdRole = Qt::UserRole + 1, LabelRole, TypeRole, DepthRole, HasChildrenRole, ExpandedRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(_rows.size());
    }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Takes the loaded nodes; the first time, every top-level node starts expanded.
    void setNodes(const QList<KbNode> &nodes);
    // The node of a visible row, or null.
    const KbNode *nodeAt(int row) const;
    bool hasChildren(int row) const;
    // Expands a collapsed node with children, or collapses an expanded one. Yields false (and changes
    // nothing) for a node without children.
    bool toggle(int row);

    const QSet<QString> &expanded() const { return _expanded; }

private:
    struct Row {
        const KbNode *node;
        NodeChildren::Children children; // empty when the node has none
        int depth;
    };
    // The visible rows under a list of siblings at a depth, depth first.
    std::vector<Row> _visibleRows(NodeChildren::Children siblings, int depth) const;

    QList<KbNode> _nodes; // the index and the rows point into it
    NodeChildren _index;
    QSet<QString> _expanded;
    bool _seeded = false;
    std::vector<Row> _rows;
};

// One knowledge base's tree: its node request, the rows, the selected node and its content.
class KbDetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kb::KbBackend *backend READ backend WRITE setBackend NOTIFY backendChanged)
    Q_PROPERTY(QString kbId READ kbId WRITE setKbId NOTIFY kbIdChanged)
    // In the section's detail pane (true) or on a page of its own (false): a tap there opens the node's page.
    Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY wideChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(kb::KbTreeModel *tree READ tree CONSTANT)
    Q_PROPERTY(QString selectedNodeId READ selectedNodeId NOTIFY selectionChanged)
    // The selected node's content (see nodeContent); an empty map when none is selected.
    Q_PROPERTY(QVariantMap selectedNode READ selectedNode NOTIFY selectionChanged)
public:
    explicit KbDetailModel(QObject *parent = nullptr);

    KbBackend *backend() const { return _backend; }
    void setBackend(KbBackend *backend);
    QString kbId() const { return _kbId; }
    void setKbId(const QString &id);
    bool wide() const { return _wide; }
    void setWide(bool wide);
    bool loading() const { return _state == State::loading; }
    bool failed() const { return _state == State::failed; }
    bool empty() const { return _state == State::empty; }
    QString error() const { return _error; }
    KbTreeModel *tree() const { return _tree; }
    QString selectedNodeId() const { return _selectedNodeId; }
    QVariantMap selectedNode() const { return _selectedNode; }

    // Tapping a row: toggles a node with children and selects it; on a page of its own also opens the
    // node's content page.
    Q_INVOKABLE void tap(int row);
    // The view is shown again: the nodes are fetched anew, since a research may have written some
    // since. The rows, the open nodes and the selection stay until the answer, and a failed answer
    // leaves them as they were.
    Q_INVOKABLE void reload();

    QCoro::Task<> _load(QString kbId, bool again = false);

signals:
    void backendChanged();
    void kbIdChanged();
    void wideChanged();
    void stateChanged();
    void selectionChanged();
    void nodePageRequested(const QVariantMap &node);

private:
    enum class State { loading, failed, empty, ready };
    void _start();

    QPointer<KbBackend> _backend;
    QString _kbId;
    bool _wide = false;
    bool _started = false;
    bool _reloading = false;
    State _state = State::loading;
    QString _error;
    KbTreeModel *_tree;
    QString _selectedNodeId;
    QVariantMap _selectedNode;
};

} // namespace kb

import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// One knowledge base's tree. In the section's detail pane (`wide`) the tree takes two parts of the width
// and the selected node's content three; on a page of its own the tree is the whole view and a tap
// opens the node's content page (nodePageRequested).
Item {
    id: detail

    property KbBackend backend
    property string kbId
    property bool wide: false
    signal nodePageRequested(var node)

    objectName: "kb-detail"
    // Shown again (the section opened anew, a page uncovered): a research may have added nodes.
    onVisibleChanged: if (visible) detailModel.reload()

    KbDetailModel {
        id: detailModel

        backend: detail.backend
        kbId: detail.kbId
        wide: detail.wide
        onNodePageRequested: node => detail.nodePageRequested(node)
    }

    ErrorText {
        objectName: "kb-tree-error"
        anchors.fill: parent
        visible: detailModel.failed
        text: detailModel.error
    }

    Spinner {
        objectName: "kb-tree-loading"
        anchors.centerIn: parent
        visible: detailModel.loading
        running: visible
    }

    EmptyHint {
        objectName: "kb-tree-empty"
        anchors.fill: parent
        visible: detailModel.empty
        text: "This knowledge base is empty."
    }

    Item {
        anchors.fill: parent
        visible: !detailModel.loading && !detailModel.failed && !detailModel.empty

        KbTreeView {
            id: tree

            width: detail.wide ? Math.round(parent.width * 2 / 5) : parent.width
            height: parent.height
            rows: detailModel.tree
            selectedNodeId: detailModel.selectedNodeId
            onTapped: row => detailModel.tap(row)
        }

        Divider {
            id: divider

            visible: detail.wide
            vertical: true
            x: tree.width
            width: 1
            height: parent.height
        }

        Item {
            visible: detail.wide
            x: tree.width + 1
            width: parent.width - x
            height: parent.height

            EmptyHint {
                objectName: "node-hint"
                anchors.fill: parent
                visible: detailModel.selectedNodeId === ""
                text: "Select a node to read its sections."
            }
            NodeView {
                anchors.fill: parent
                visible: detailModel.selectedNodeId !== ""
                node: detailModel.selectedNode
            }
        }
    }
}

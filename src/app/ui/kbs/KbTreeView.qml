import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// The tree's visible rows, built as the list scrolls: an indent of 24 per level, the expand arrow of a
// node with children, the label and the node's type; the selected node's row highlighted.
ListView {
    id: tree

    property KbTreeModel rows
    property string selectedNodeId
    signal tapped(int row)

    objectName: "kb-tree"
    clip: true
    model: rows
    reuseItems: true
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: true
    activeFocusOnTab: true
    Accessible.role: Accessible.List
    Accessible.name: "Nodes"
    Keys.onReturnPressed: if (currentIndex >= 0) tree.tapped(currentIndex)
    Keys.onSpacePressed: if (currentIndex >= 0) tree.tapped(currentIndex)

    ScrollBar.vertical: ScrollBar {}

    delegate: ItemDelegate {
        id: row

        required property int index
        required property string nodeId
        required property string label
        required property string type
        required property int depth
        required property bool hasChildren
        required property bool expanded

        objectName: "node-row-" + nodeId
        width: ListView.view.width
        height: 40
        leftPadding: 8 + 24 * depth
        rightPadding: 12
        hoverEnabled: true
        focusPolicy: Qt.NoFocus
        highlighted: nodeId === tree.selectedNodeId
        Accessible.role: Accessible.TreeItem
        Accessible.name: label
        Accessible.selected: highlighted
        onClicked: {
            tree.currentIndex = index
            tree.tapped(index)
        }

        background: Rectangle {
            color: row.highlighted ? Theme.container : row.hovered ? Qt.rgba(0.035, 0.082, 0.173, 0.6) : "transparent"
            border.width: row.ListView.isCurrentItem && tree.activeFocus ? 2 : 0
            border.color: Theme.primary
        }

        contentItem: Item {
            Item {
                id: arrowSlot

                width: 24
                height: parent.height

                Icon {
                    anchors.centerIn: parent
                    visible: row.hasChildren
                    symbol: "keyboard_arrow_down"
                    size: 20
                    rotation: row.expanded ? 0 : -90
                    color: Theme.textSecondary
                }
            }
            Text {
                anchors.left: arrowSlot.right
                anchors.leftMargin: 4
                anchors.right: typeText.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: row.label
                font: Theme.bodyMedium.font
                color: row.highlighted ? Theme.primary : Theme.text
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: typeText

                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: row.type
                font: Qt.font({ family: Theme.textFamily, pixelSize: 11 })
                color: Theme.textMuted
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// The list pane: "My KBs" with its "New KB" button, then one row per knowledge base (newest first),
// the highlighted one shown selected.
Rectangle {
    id: pane

    property KbListModel kbs
    property string highlightedId
    signal opened(int row)
    signal createRequested()

    objectName: "kb-list"
    color: Theme.surface

    PaneHeader {
        id: header

        anchors.left: parent.left
        anchors.right: parent.right
        title: "My KBs"

        FilledButton {
            objectName: "kb-new"
            text: "New KB"
            icon.source: Theme.icon("add")
            onClicked: pane.createRequested()
        }
    }

    Divider {
        id: divider

        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
    }

    EmptyHint {
        objectName: "kb-list-empty"
        anchors.top: divider.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        visible: list.count === 0
        text: "No knowledge bases yet. Create an empty one to start."
    }

    ListView {
        id: list

        objectName: "kb-list-view"
        anchors.top: divider.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        model: pane.kbs
        boundsBehavior: Flickable.StopAtBounds
        keyNavigationEnabled: true
        activeFocusOnTab: true
        Accessible.role: Accessible.List
        Accessible.name: "Knowledge bases"
        reuseItems: true

        ScrollBar.vertical: ScrollBar {}

        delegate: ItemDelegate {
            id: row

            required property int index
            required property string kbId
            required property string name
            required property string created

            objectName: "kb-row-" + kbId
            width: ListView.view.width
            height: 64
            leftPadding: 24
            rightPadding: 12
            hoverEnabled: true
            highlighted: kbId === pane.highlightedId
            focusPolicy: Qt.NoFocus
            Accessible.name: name
            Accessible.selected: highlighted
            onClicked: pane.opened(index)

            background: Rectangle {
                color: row.highlighted ? Theme.container : row.hovered ? Qt.rgba(0.035, 0.082, 0.173, 0.6) : "transparent"

                Divider {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                }
            }

            contentItem: Item {
                Icon {
                    id: treeIcon

                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "account_tree"
                    color: row.highlighted ? Theme.primary : Theme.textSecondary
                }
                Column {
                    anchors.left: treeIcon.right
                    anchors.leftMargin: 16
                    anchors.right: chevron.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2

                    Text {
                        width: parent.width
                        text: row.name
                        font: Theme.bodyLarge.font
                        color: Theme.text
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        width: parent.width
                        visible: row.created !== ""
                        text: row.created
                        font: Theme.bodySmall.font
                        color: Theme.textMuted
                    }
                }
                Icon {
                    id: chevron

                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "chevron_right"
                    color: Theme.textMuted
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// The research list pane: "Research" with its "New research" button, the reconnecting note, then one row
// per request (newest first): the topic, the status, who runs it and the progress lines. New requests
// arriving on top keep the highlighted one in view.
Rectangle {
    id: pane

    property ResearchSectionModel section
    property string highlightedId
    signal newRequested()

    objectName: "research-list"
    color: Theme.surface

    PaneHeader {
        id: header

        anchors.left: parent.left
        anchors.right: parent.right
        title: "Research"

        FilledButton {
            objectName: "research-new"
            text: "New research"
            icon.source: Theme.icon("add")
            onClicked: pane.newRequested()
        }
    }

    ReconnectingNote {
        id: note

        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        health: pane.section ? pane.section.health : null
    }

    Divider {
        id: divider

        anchors.top: note.bottom
        anchors.left: parent.left
        anchors.right: parent.right
    }

    EmptyHint {
        objectName: "research-empty"
        anchors.top: divider.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        visible: list.count === 0
        text: "No research yet. Start one with a topic."
    }

    ListView {
        id: list

        property bool highlightedWasInView: false

        function highlightedInView() {
            const row = pane.section ? pane.section.shownRow : -1
            const item = row >= 0 ? itemAtIndex(row) : null
            return item !== null && item.y + item.height > contentY && item.y < contentY + height
        }

        objectName: "research-list-view"
        anchors.top: divider.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        model: pane.section ? pane.section.requests : null
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        keyNavigationEnabled: true
        activeFocusOnTab: true
        Accessible.role: Accessible.List
        Accessible.name: "Research requests"
        Keys.onReturnPressed: if (currentIndex >= 0) pane.section.open(currentIndex)

        ScrollBar.vertical: ScrollBar {}

        Connections {
            target: pane.section ? pane.section.requests : null

            function onAboutToDeliver() {
                list.highlightedWasInView = pane.highlightedId !== "" && list.highlightedInView()
            }
        }
        Connections {
            target: pane.section

            // After a list arrived: bring the highlighted row back when new rows above pushed it out.
            function onSelectionChanged() {
                list.forceLayout()
                if (list.highlightedWasInView && pane.section.shownRow >= 0 && !list.highlightedInView())
                    list.positionViewAtIndex(pane.section.shownRow, ListView.Contain)
                list.highlightedWasInView = false
            }
        }

        delegate: ItemDelegate {
            id: row

            required property int index
            required property string requestId
            required property string topic
            required property string status
            required property bool deviceRunner
            required property var request

            objectName: "research-row-" + requestId
            width: ListView.view.width
            leftPadding: 24
            rightPadding: 16
            topPadding: 14
            bottomPadding: 14
            hoverEnabled: true
            focusPolicy: Qt.NoFocus
            highlighted: requestId === pane.highlightedId
            Accessible.name: topic
            Accessible.selected: highlighted
            onClicked: {
                list.currentIndex = index
                pane.section.open(index)
            }

            background: Rectangle {
                color: row.highlighted ? Theme.container : row.hovered ? Qt.rgba(0.035, 0.082, 0.173, 0.6) : "transparent"
                border.width: row.ListView.isCurrentItem && list.activeFocus ? 2 : 0
                border.color: Theme.primary

                Divider {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                }
            }

            contentItem: Column {
                spacing: 8

                Text {
                    objectName: "research-topic"
                    width: parent.width
                    text: row.topic
                    font: Theme.bodyLarge.font
                    color: Theme.text
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                Row {
                    spacing: 8

                    StatusChip {
                        anchors.verticalCenter: parent.verticalCenter
                        status: row.status
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: row.deviceRunner
                        text: "my desktop agent"
                        font: Theme.bodySmall.font
                        color: Theme.textMuted
                    }
                }
                ResearchProgressView {
                    width: parent.width
                    request: row.request
                    now: pane.section.now
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// One request's detail, following the section's current list: topic, status, mode and runner, the
// reason, Approve and Reject while the plan awaits approval, and the proposed plan.
Item {
    id: detail

    property KbBackend backend
    property ResearchListModel list
    property string requestId

    objectName: "research-detail"

    ResearchDetailModel {
        id: detailModel

        backend: detail.backend
        list: detail.list
        requestId: detail.requestId
        onMessage: text => Ui.showSnack(detail, text)
    }

    EmptyHint {
        objectName: "research-not-found"
        anchors.fill: parent
        visible: !detailModel.found
        text: "Research not found."
    }

    Flickable {
        anchors.fill: parent
        visible: detailModel.found
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds

        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column

            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12

            StyledText {
                objectName: "research-detail-topic"
                Layout.fillWidth: true
                text: detailModel.topic
                textStyle: Theme.titleLarge
                Accessible.role: Accessible.Heading
            }

            RowLayout {
                spacing: 8

                StatusChip {
                    objectName: "research-detail-status"
                    status: detailModel.status
                }
                StyledText {
                    objectName: "research-detail-mode"
                    text: detailModel.modeText + detailModel.runnerText
                    textStyle: Theme.bodySmall
                    wrapMode: Text.NoWrap
                }
            }

            StyledText {
                objectName: "research-detail-reason"
                Layout.fillWidth: true
                visible: detailModel.reason !== ""
                text: detailModel.reason
                textStyle: Theme.bodyMedium
                color: Theme.error
            }

            RowLayout {
                visible: detailModel.awaitingApproval
                spacing: 12

                FilledButton {
                    objectName: "research-approve"
                    text: "Approve"
                    icon.source: Theme.icon("check")
                    enabled: !detailModel.busy
                    onClicked: detailModel.decide(true)
                }
                OutlinedButton {
                    objectName: "research-reject"
                    text: "Reject"
                    icon.source: Theme.icon("close")
                    enabled: !detailModel.busy
                    onClicked: detailModel.decide(false)
                }
            }

            StyledText {
                Layout.topMargin: 8
                Layout.fillWidth: true
                text: "Proposed plan"
                textStyle: Theme.titleMedium
                Accessible.role: Accessible.Heading
            }

            StyledText {
                objectName: "research-plan-empty"
                Layout.fillWidth: true
                visible: !detailModel.hasPlan
                text: "The plan appears here when the planner has finished."
                textStyle: Theme.bodyMedium
                color: Theme.textMuted
            }

            PlanTree {
                Layout.fillWidth: true
                visible: detailModel.hasPlan
                plan: detailModel.plan
            }
        }
    }
}

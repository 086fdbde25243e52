import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// One desktop: its name and what it is, the three commands where this platform may send them, the
// reconnecting note, and its commands as they happen.
Rectangle {
    id: detail

    property KbBackend backend
    property string deviceId
    property string name
    property string platform
    property bool isThisDevice
    property bool canSend

    function openResearchDialog() {
        const dialog = researchDialog.createObject(detail, { backend: detail.backend, deviceId: detail.deviceId })
        dialog.answered.connect(form => commands.sendResearch(form))
        dialog.open()
    }

    objectName: "device-detail"
    color: Theme.surface

    DeviceDetailModel {
        id: commands

        backend: detail.backend
        deviceId: detail.deviceId
        platform: detail.platform
        isThisDevice: detail.isThisDevice
        canSend: detail.canSend
        onMessage: text => Ui.showSnack(detail, text)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            Layout.bottomMargin: 12
            spacing: 4

            StyledText {
                objectName: "device-detail-name"
                Layout.fillWidth: true
                text: detail.name
                textStyle: Theme.titleLarge
                Accessible.role: Accessible.Heading
            }
            StyledText {
                objectName: "device-detail-about"
                Layout.fillWidth: true
                text: commands.headerText
                color: Theme.textSecondary
            }
        }

        Flow {
            objectName: "device-commands-buttons"
            visible: commands.canSend
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 12
            spacing: 8

            FilledButton {
                objectName: "send-ping"
                text: "Ping"
                icon.source: Theme.icon("network_ping")
                enabled: !commands.sending
                onClicked: commands.ping()
            }
            OutlinedButton {
                objectName: "send-sync-agents"
                text: "Sync agents"
                icon.source: Theme.icon("sync")
                enabled: !commands.sending
                onClicked: commands.syncAgents()
            }
            OutlinedButton {
                objectName: "send-run-research"
                text: "Run research"
                icon.source: Theme.icon("play_arrow")
                enabled: !commands.sending
                onClicked: detail.openResearchDialog()
            }
        }

        ReconnectingNote {
            Layout.fillWidth: true
            reconnecting: commands.reconnecting
        }

        Divider {
            Layout.fillWidth: true
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Spinner {
                objectName: "commands-loading"
                anchors.centerIn: parent
                visible: commands.waiting && commands.error === ""
                running: visible
            }

            ErrorText {
                objectName: "commands-error"
                anchors.left: parent.left
                anchors.right: parent.right
                visible: commands.error !== ""
                text: commands.error
            }

            EmptyHint {
                objectName: "commands-empty"
                anchors.fill: parent
                visible: commands.empty
                text: "No commands yet."
            }

            ListView {
                objectName: "command-list"
                anchors.fill: parent
                visible: !commands.waiting && commands.error === ""
                clip: true
                model: commands.commands
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                delegate: CommandTile {
                    width: ListView.view.width
                    onCopyRequested: commands.copyResult(index)
                }
            }
        }
    }

    Component {
        id: researchDialog

        RunResearchDialog {}
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The agents section: "Agents" with "New agent" where agents may be made, then the agent list.
Rectangle {
    id: page

    property KbBackend backend
    property int platform
    property Capabilities capabilities
    // Empty until the device is registered, and without a device service.
    property string deviceId
    // Null off the desktop.
    property LocalAgentCheck localAgentCheck

    function openNewAgentDialog() {
        const dialog = agentDialog.createObject(page)
        agents.prepareDialog(dialog.form)
        dialog.open()
    }

    objectName: "section-agents"
    color: Theme.surface

    AgentsSectionModel {
        id: agents

        backend: page.backend
        platform: page.platform
        capabilities: page.capabilities
        deviceId: page.deviceId
        localAgentCheck: page.localAgentCheck
        onMessage: text => Ui.showSnack(page, text)
        onConfirmingDeleteChanged: {
            if (confirmingDelete)
                deleteDialog.open()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PaneHeader {
            Layout.fillWidth: true
            title: "Agents"

            FilledButton {
                objectName: "new-agent"
                visible: agents.canCreate
                text: "New agent"
                icon.source: Theme.icon("add")
                onClicked: page.openNewAgentDialog()
            }
        }

        Divider {
            Layout.fillWidth: true
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Spinner {
                objectName: "agents-loading"
                anchors.centerIn: parent
                visible: agents.loading
                running: visible
            }

            ErrorText {
                objectName: "agents-error"
                anchors.left: parent.left
                anchors.right: parent.right
                visible: !agents.loading && agents.error !== ""
                text: agents.error
            }

            EmptyHint {
                objectName: "agents-empty"
                anchors.fill: parent
                visible: agents.empty
                text: agents.emptyText
            }

            ListView {
                objectName: "agent-list"
                anchors.fill: parent
                visible: !agents.loading && agents.error === ""
                clip: true
                model: agents.agents
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                delegate: AgentRow {
                    width: ListView.view.width
                    onDeleteRequested: agents.requestDelete(index)
                }
            }
        }
    }

    Component {
        id: agentDialog

        AgentDialog {}
    }

    AppDialog {
        id: deleteDialog

        objectName: "delete-agent-dialog"
        title: agents.deleteTitle
        width: Math.min(420, page.width - 48)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // Closing it in any other way than with "Delete" deletes nothing.
        onClosed: agents.cancelDelete()

        StyledText {
            width: parent.width
            text: "The agent definition is removed. Nothing on disk changes."
            color: Theme.textSecondary
        }

        footer: RowLayout {
            spacing: 8

            Item {
                Layout.fillWidth: true
            }
            TextButton {
                objectName: "delete-agent-cancel"
                text: "Cancel"
                Layout.bottomMargin: 24
                onClicked: deleteDialog.close()
            }
            FilledButton {
                objectName: "delete-agent-confirm"
                text: "Delete"
                Layout.rightMargin: 24
                Layout.bottomMargin: 24
                onClicked: {
                    agents.confirmDelete()
                    deleteDialog.close()
                }
            }
        }
    }
}

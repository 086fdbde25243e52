import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// "New agent": the kind (when both may be made), the name, the folder and agent name of a local agent or
// the address of a URL agent, the error line, "Cancel" and "Save". The dialog cannot be dismissed while
// the agent is being inserted; dismissed during the name check, it creates nothing.
AppDialog {
    id: dialog

    readonly property AgentDialogModel form: AgentDialogModel {}

    objectName: "agent-dialog"
    title: "New agent"
    width: Math.min(420, parent ? parent.width - 48 : 420)
    closePolicy: form.inserting ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: nameField.forceActiveFocus()
    // Made for one opening: it goes once closed.
    onClosed: {
        form.dismiss()
        destroy()
    }

    Connections {
        target: dialog.form

        function onCreated() {
            dialog.close()
        }
    }

    contentItem: Flickable {
        implicitHeight: Math.min(fields.implicitHeight, 420)
        contentHeight: fields.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: fields

            width: parent.width
            spacing: 12

            KindChoice {
                objectName: "agent-kind"
                visible: dialog.form.showsChoice
                Layout.fillWidth: true
                kind: dialog.form.kind
                enabled: !dialog.form.busy
                onChosen: kind => dialog.form.kind = kind
            }

            StyledText {
                objectName: "agent-url-only-note"
                visible: dialog.form.showsUrlOnlyNote
                Layout.fillWidth: true
                text: "Local agents are created on a desktop. Here you can connect a public agent by URL."
                color: Theme.textMuted
            }

            InputField {
                id: nameField

                objectName: "agent-name-field"
                Layout.fillWidth: true
                label: "Name"
                text: dialog.form.name
                onTextEdited: dialog.form.name = text
                onAccepted: dialog.form.save()
            }

            InputField {
                objectName: "agent-folder-field"
                visible: dialog.form.kind === "local"
                Layout.fillWidth: true
                label: "Folder path"
                text: dialog.form.folder
                onTextEdited: dialog.form.folder = text
                onAccepted: dialog.form.save()
            }

            InputField {
                objectName: "agent-agent-name-field"
                visible: dialog.form.kind === "local"
                Layout.fillWidth: true
                label: "Agent name (claude --agent)"
                text: dialog.form.agentName
                onTextEdited: dialog.form.agentName = text
                onAccepted: dialog.form.save()
            }

            InputField {
                objectName: "agent-url-field"
                visible: dialog.form.kind === "url"
                Layout.fillWidth: true
                label: "URL"
                placeholderText: "https://"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                text: dialog.form.url
                onTextEdited: dialog.form.url = text
                onAccepted: dialog.form.save()
            }

            StyledText {
                objectName: "agent-dialog-error"
                visible: dialog.form.error !== ""
                Layout.fillWidth: true
                text: dialog.form.error
                color: Theme.error
                Accessible.role: Accessible.AlertMessage
            }
        }
    }

    footer: RowLayout {
        spacing: 8

        LinearProgress {
            objectName: "agent-dialog-busy"
            visible: dialog.form.busy
            indeterminate: true
            Layout.leftMargin: 24
            Layout.bottomMargin: 24
            Layout.preferredWidth: 80
        }
        Item {
            Layout.fillWidth: true
        }
        TextButton {
            objectName: "agent-dialog-cancel"
            text: "Cancel"
            enabled: !dialog.form.busy
            Layout.bottomMargin: 24
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "agent-dialog-save"
            text: "Save"
            enabled: !dialog.form.busy
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            onClicked: dialog.form.save()
        }
    }
}

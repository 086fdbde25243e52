import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// "Run research on this desktop": a local agent of this desktop, a knowledge base and a topic. Answers
// with its form once Send finds all three; Cancel, Escape or a click outside answer nothing.
AppDialog {
    id: dialog

    property KbBackend backend
    property string deviceId

    signal answered(RunResearchDialogModel form)

    objectName: "run-research-dialog"
    title: "Run research on this desktop"
    width: Math.min(460, parent ? parent.width - 48 : 460)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Made for one opening: it goes once closed.
    onClosed: destroy()

    RunResearchDialogModel {
        id: form

        backend: dialog.backend
        deviceId: dialog.deviceId
        onAnswered: {
            dialog.answered(form)
            dialog.close()
        }
    }

    contentItem: Item {
        implicitHeight: form.loading ? 96
                        : form.loadError !== "" ? loadError.implicitHeight
                        : form.noAgent ? noAgent.implicitHeight : fields.implicitHeight

        Spinner {
            objectName: "run-research-loading"
            anchors.centerIn: parent
            visible: form.loading
            running: visible
        }

        ErrorText {
            id: loadError

            objectName: "run-research-load-error"
            width: parent.width
            visible: !form.loading && form.loadError !== ""
            text: form.loadError
        }

        StyledText {
            id: noAgent

            objectName: "run-research-no-agent"
            width: parent.width
            visible: form.noAgent
            text: "This desktop has no local agent yet. Create one on the desktop (Agents)."
            color: Theme.textSecondary
        }

        ColumnLayout {
            id: fields

            width: parent.width
            visible: !form.loading && form.loadError === "" && !form.noAgent
            spacing: 12

            Dropdown {
                objectName: "run-research-agent"
                Layout.fillWidth: true
                label: "Local agent"
                // Chosen by position: two entries may share a name.
                model: form.agentNames.map((name, index) => ({ name: name, index: index }))
                textRole: "name"
                valueRole: "index"
                value: form.agentIndex
                onChosen: value => form.agentIndex = value
            }

            Dropdown {
                objectName: "run-research-kb"
                Layout.fillWidth: true
                label: "Knowledge base"
                // Chosen by position: two entries may share a name.
                model: form.kbNames.map((name, index) => ({ name: name, index: index }))
                textRole: "name"
                valueRole: "index"
                value: form.kbIndex
                onChosen: value => form.kbIndex = value
            }

            InputArea {
                label: "Topic"
                maximumLines: 3
                objectName: "run-research-topic"
                Layout.fillWidth: true
                text: form.topic
                onTextChanged: form.topic = text
            }

            StyledText {
                objectName: "run-research-error"
                visible: form.error !== ""
                Layout.fillWidth: true
                text: form.error
                color: Theme.error
                Accessible.role: Accessible.AlertMessage
            }
        }
    }

    footer: RowLayout {
        spacing: 8

        Item {
            Layout.fillWidth: true
        }
        TextButton {
            objectName: "run-research-cancel"
            text: "Cancel"
            Layout.bottomMargin: 24
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "run-research-send"
            text: "Send"
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            onClicked: form.send()
        }
    }
}

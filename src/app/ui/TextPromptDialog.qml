import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The text prompt behind Ui.askText: "New knowledge base", one "Name" field, "Cancel" and "Create".
// Emits finished() once, with the trimmed text or with null when cancelled or dismissed.
AppDialog {
    id: dialog

    signal finished(var result)
    property bool _answered: false

    function _answer(result) {
        if (_answered)
            return
        _answered = true
        finished(result)
        close()
    }

    objectName: "text-prompt"
    title: "New knowledge base"
    width: Math.min(400, parent ? parent.width - 48 : 400)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: nameField.forceActiveFocus()
    onClosed: _answer(null)

    InputField {
        id: nameField

        objectName: "text-prompt-field"
        width: parent.width
        label: "Name"
        onAccepted: dialog._answer(text.trim())
    }

    footer: RowLayout {
        spacing: 8

        Item {
            Layout.fillWidth: true
        }
        TextButton {
            objectName: "text-prompt-cancel"
            text: "Cancel"
            onClicked: dialog._answer(null)
        }
        FilledButton {
            objectName: "text-prompt-create"
            text: "Create"
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            onClicked: dialog._answer(nameField.text.trim())
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic

// A filled text input with its label inside the top edge: near-black fill, grey outline, a 2-pixel
// accent outline while focused and a coral one on error. `placeholderText` is the hint.
TextField {
    id: control

    property string label
    property bool hasError: false

    font: Theme.bodyLarge.font
    color: Theme.text
    placeholderTextColor: Theme.textMuted
    selectionColor: Theme.primary
    selectedTextColor: Theme.inkOnPrimary
    leftPadding: 12
    rightPadding: 12
    topPadding: label !== "" ? 28 : 12
    bottomPadding: 12
    Accessible.name: label || placeholderText

    background: Rectangle {
        implicitWidth: 240
        implicitHeight: control.label !== "" ? 60 : 48
        radius: Theme.radius
        color: Theme.surfaceLowest
        border.width: control.activeFocus && !control.hasError ? 2 : 1
        border.color: control.hasError ? Theme.error : control.activeFocus ? Theme.primary : control.enabled ? Theme.controlOutline : Theme.outline

        Text {
            visible: control.label !== ""
            x: 12
            y: 8
            text: control.label
            font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
            color: control.hasError ? Theme.error : Theme.textSecondary
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// A secondary action: light text in a grey outline.
Button {
    id: control

    font: Theme.labelLarge.font
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    spacing: 8
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    icon.width: 18
    icon.height: 18
    icon.color: Theme.text
    Accessible.name: text

    contentItem: IconLabel {
        spacing: control.spacing
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.enabled ? Theme.text : Theme.textMuted
        opacity: control.enabled ? 1 : 0.7
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: Theme.controlHeight
        radius: Theme.radius
        color: control.down ? Qt.rgba(0.404, 0.612, 1, 0.16) : control.hovered ? Qt.rgba(0.404, 0.612, 1, 0.08) : "transparent"
        border.width: 1
        border.color: control.enabled ? Theme.controlOutline : Theme.outline

        FocusRing {
            control: control
        }
    }
}

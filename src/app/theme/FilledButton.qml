import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// The brand-filled button: disabled, pressed, hovered and resting fills in that order of precedence.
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
    icon.color: Theme.inkOnPrimary
    Accessible.name: text

    contentItem: IconLabel {
        spacing: control.spacing
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.enabled ? Theme.inkOnPrimary : Theme.textMuted
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: Theme.controlHeight
        radius: Theme.radius
        color: Theme.brandFill(control.enabled, control.down, control.hovered)

        FocusRing {
            control: control
        }
    }
}

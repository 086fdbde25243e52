import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// A low-emphasis action in accent-coloured text ("Cancel" in a dialog, links in a pane).
Button {
    id: control

    font: Theme.labelLarge.font
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    spacing: 8
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    flat: true
    icon.width: 18
    icon.height: 18
    icon.color: Theme.primary
    Accessible.name: text

    contentItem: IconLabel {
        spacing: control.spacing
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.enabled ? Theme.primary : Theme.textMuted
    }

    background: Rectangle {
        implicitWidth: 48
        implicitHeight: Theme.controlHeight
        radius: Theme.radius
        color: control.down ? Qt.rgba(0.404, 0.612, 1, 0.16) : control.hovered ? Qt.rgba(0.404, 0.612, 1, 0.08) : "transparent"

        FocusRing {
            control: control
        }
    }
}

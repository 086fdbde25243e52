import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// A round button showing one icon, with a tooltip that also names it for screen readers:
// `IconButton { iconName: "refresh"; toolTip: "Refresh" }`.
Button {
    id: control

    property string iconName
    property int iconSize: 24
    property color iconColor: Theme.textSecondary
    property string toolTip

    padding: 8
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    display: AbstractButton.IconOnly
    icon.source: iconName ? Theme.icon(iconName) : ""
    icon.width: iconSize
    icon.height: iconSize
    icon.color: enabled ? iconColor : Theme.textMuted
    Accessible.name: toolTip || text

    contentItem: IconImage {
        source: control.icon.source
        color: control.icon.color
        sourceSize: Qt.size(control.iconSize, control.iconSize)
        width: control.iconSize
        height: control.iconSize
        fillMode: Image.PreserveAspectFit
        opacity: control.enabled ? 1 : 0.6
    }

    background: Rectangle {
        implicitWidth: control.iconSize + 16
        implicitHeight: control.iconSize + 16
        radius: width / 2
        color: control.down ? Qt.rgba(0.804, 0.82, 0.851, 0.16) : control.hovered ? Qt.rgba(0.804, 0.82, 0.851, 0.08) : "transparent"

        FocusRing {
            control: control
            cornerRadius: parent.radius
        }
    }

    AppToolTip {
        text: control.toolTip
        visible: control.toolTip !== "" && (control.hovered || control.visualFocus)
    }
}

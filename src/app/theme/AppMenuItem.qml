import QtQuick
import QtQuick.Controls.Basic

// One menu entry, 48 logical pixels high.
MenuItem {
    id: control

    implicitHeight: Theme.menuItemHeight
    leftPadding: 16
    rightPadding: 16
    font: Theme.bodyMedium.font
    hoverEnabled: true
    Accessible.name: text

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? Theme.text : Theme.textSecondary
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: Theme.menuItemHeight
        radius: Theme.smallRadius
        color: control.enabled && (control.highlighted || control.down) ? Theme.container : "transparent"
    }
}

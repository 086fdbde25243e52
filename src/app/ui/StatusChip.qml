import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// A status as a small label in its status colour: "awaiting_approval" reads "awaiting approval".
Rectangle {
    id: chip

    property string status
    readonly property color statusColor: Format.statusColor(status)

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 4
    radius: Theme.smallRadius
    color: Qt.rgba(statusColor.r, statusColor.g, statusColor.b, 0.12)
    border.width: 1
    border.color: Qt.rgba(statusColor.r, statusColor.g, statusColor.b, 0.6)
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    Text {
        id: label

        anchors.centerIn: parent
        text: Format.statusLabel(chip.status)
        color: chip.statusColor
        font: Qt.font({ family: Theme.textFamily, pixelSize: 12, weight: Font.Medium })
    }
}

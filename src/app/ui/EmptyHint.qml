import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// A centred grey line for an empty list: `EmptyHint { text: "No devices yet." }`.
Item {
    property alias text: label.text

    implicitWidth: label.implicitWidth + 48
    implicitHeight: label.implicitHeight + 48

    Text {
        id: label

        anchors.fill: parent
        anchors.margins: 24
        color: Theme.textMuted
        font: Theme.bodyMedium.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}

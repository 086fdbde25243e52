import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// A failure shown in place: coral text with 16 logical pixels of space around it.
Item {
    property alias text: label.text

    implicitWidth: label.implicitWidth + 32
    implicitHeight: label.implicitHeight + 32

    Text {
        id: label

        anchors.fill: parent
        anchors.margins: 16
        color: Theme.error
        font: Theme.bodyMedium.font
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}

import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The window's message area for Ui.showSnack: one floating line at the bottom, replaced at once by the
// next message and gone by itself after four seconds. The root view holds one; screens never make one.
Item {
    id: area

    property string message
    readonly property bool showing: box.visible

    function show(text) {
        hideTimer.stop()
        message = text
        box.visible = text !== ""
        if (box.visible)
            hideTimer.start()
    }

    function hide() {
        hideTimer.stop()
        box.visible = false
    }

    objectName: "snack-area"
    anchors.fill: parent
    z: 1000

    Rectangle {
        id: box

        objectName: "snack"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(text.implicitWidth + 32, area.width - 32)
        height: text.implicitHeight + 28
        radius: Theme.smallRadius
        color: Theme.raised
        border.width: 1
        border.color: Theme.outline
        Accessible.role: Accessible.AlertMessage
        Accessible.name: area.message

        Text {
            id: text

            anchors.fill: parent
            anchors.margins: 14
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: area.message
            color: Theme.text
            font: Theme.bodyMedium.font
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }

    Timer {
        id: hideTimer

        interval: 4000
        onTriggered: box.visible = false
    }
}

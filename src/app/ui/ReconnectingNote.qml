import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// "Reconnecting…" while a live list waits to reconnect; takes no space otherwise. Bind `reconnecting`,
// or give the backend's ConnectionHealth as `health`.
Item {
    id: note

    property QtObject health
    property bool reconnecting: health ? health.reconnecting : false

    objectName: "reconnecting-note"
    visible: reconnecting
    implicitWidth: visible ? label.implicitWidth + 32 : 0
    implicitHeight: visible ? label.implicitHeight + 8 : 0

    Text {
        id: label

        x: 16
        y: 4
        width: Math.max(0, note.width - 32)
        text: "Reconnecting\u2026"
        color: Theme.textMuted
        font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}

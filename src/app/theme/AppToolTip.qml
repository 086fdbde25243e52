import QtQuick
import QtQuick.Controls.Basic

// Tooltips: raised fill, corners of 4, Inter 12 in the main text colour.
ToolTip {
    id: control

    delay: 600
    timeout: -1
    font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
    padding: 8
    topPadding: 4
    bottomPadding: 4

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.text
        wrapMode: Text.Wrap
    }

    background: Rectangle {
        color: Theme.raised
        radius: Theme.smallRadius
    }
}

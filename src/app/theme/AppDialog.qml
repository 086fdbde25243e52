import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// Dialogs: raised fill, title in the large title style, a dimmed window behind.
Dialog {
    id: control

    modal: true
    padding: 24
    topPadding: 8
    anchors.centerIn: T.Overlay.overlay
    font: Theme.bodyMedium.font

    background: Rectangle {
        color: Theme.raised
        radius: Theme.radius + 4
        border.width: 1
        border.color: Theme.outline
    }

    header: StyledText {
        text: control.title
        visible: control.title !== ""
        textStyle: Theme.titleLarge
        padding: 24
        bottomPadding: 8
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
    }

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0.004, 0.012, 0.035, 0.6)
    }
}

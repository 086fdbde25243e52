import QtQuick

// The keyboard focus mark of a control: a 2-pixel accent outline just outside its background.
Rectangle {
    property Item control
    property real cornerRadius: Theme.radius

    anchors.fill: parent
    anchors.margins: -3
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.primary
    visible: control && control.visualFocus
}

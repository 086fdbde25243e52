import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The brand mark: a light disc with the Tomevane artwork inside, 10 % of the diameter clear all round.
Rectangle {
    property int size: 44

    width: size
    height: size
    radius: size / 2
    color: Theme.avatarDisc
    Accessible.role: Accessible.Graphic
    Accessible.name: "Tomevane"

    Image {
        anchors.fill: parent
        anchors.margins: parent.size * 0.1
        source: Theme.avatarImage
        sourceSize: Qt.size(width, height)
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}

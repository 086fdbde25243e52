import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The maker's word-mark: "by " in muted text at 0.86 of the height, then the Varnholt word-mark image.
Row {
    id: mark

    property real markHeight: 14

    height: markHeight

    Text {
        id: by

        // Sit on the word-mark's baseline, which lies at 76 % of the image's height.
        y: mark.markHeight * 0.76 - baselineOffset
        text: "by "
        color: Theme.textMuted
        font: Qt.font({ family: Theme.textFamily, pixelSize: mark.markHeight * 0.86 })
    }

    Image {
        height: mark.markHeight
        width: implicitWidth > 0 ? implicitWidth * mark.markHeight / implicitHeight : 0
        source: Theme.wordmarkImage
        sourceSize.height: mark.markHeight
        fillMode: Image.PreserveAspectFit
        smooth: true
        Accessible.role: Accessible.Graphic
        Accessible.name: "Varnholt"
    }
}

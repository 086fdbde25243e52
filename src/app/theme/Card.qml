import QtQuick
import QtQuick.Controls.Basic

// A flat card: container fill, 1-pixel outline, corners of 8. Place it with 16 logical pixels of outer
// space left and right and 8 above and below.
Pane {
    padding: 16

    background: Rectangle {
        color: Theme.container
        border.width: 1
        border.color: Theme.outline
        radius: Theme.radius
    }
}

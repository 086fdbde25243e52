import QtQuick
import QtQuick.Controls.Basic

// Menus: raised fill with a 1-pixel outline; entries are AppMenuItem.
Menu {
    id: control

    padding: 4
    font: Theme.bodyMedium.font

    background: Rectangle {
        implicitWidth: 220
        color: Theme.raised
        border.width: 1
        border.color: Theme.outline
        radius: Theme.radius
    }
}

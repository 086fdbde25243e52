import QtQuick

// A 1-pixel line in the outline colour; horizontal unless `vertical` is set.
Rectangle {
    property bool vertical: false

    implicitWidth: vertical ? 1 : 0
    implicitHeight: vertical ? 0 : 1
    color: Theme.outline
}

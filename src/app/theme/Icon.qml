import QtQuick
import QtQuick.Controls.impl

// One icon of the shipped set, tinted: `Icon { symbol: "devices"; color: Theme.primary }`.
IconImage {
    property string symbol
    property int size: 24

    source: symbol ? Theme.icon(symbol) : ""
    color: Theme.textSecondary
    width: size
    height: size
    sourceSize: Qt.size(size, size)
    fillMode: Image.PreserveAspectFit
}

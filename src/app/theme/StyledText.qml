import QtQuick

// Text in one style of the type scale: `textStyle: Theme.bodySmall`.
Text {
    property QtObject textStyle: Theme.bodyMedium

    font: textStyle.font
    color: textStyle.color
    lineHeightMode: Text.ProportionalHeight
    lineHeight: textStyle.lineHeight > 0 ? textStyle.lineHeight : 1.0
    wrapMode: Text.Wrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}

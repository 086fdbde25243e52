import QtQuick
import QtQuick.Controls.Basic

// A text input of several lines in the look of InputField, its label inside the top edge; it grows up
// to `maximumLines` lines and scrolls beyond. `InputArea { label: "Topic"; maximumLines: 3 }`
ScrollView {
    id: control

    property string label
    property alias text: area.text
    property alias placeholderText: area.placeholderText
    property int maximumLines: 3

    implicitWidth: 240
    implicitHeight: topPadding + bottomPadding
                    + Math.max(fontMetrics.lineSpacing,
                               Math.min(area.contentHeight, maximumLines * fontMetrics.lineSpacing))
    leftPadding: 12
    rightPadding: 12
    topPadding: label !== "" ? 28 : 12
    bottomPadding: 12
    clip: true
    Accessible.name: label

    FontMetrics {
        id: fontMetrics

        font: area.font
    }

    TextArea {
        id: area

        padding: 0
        font: Theme.bodyLarge.font
        color: Theme.text
        placeholderTextColor: Theme.textMuted
        selectionColor: Theme.primary
        selectedTextColor: Theme.inkOnPrimary
        wrapMode: TextArea.Wrap
        activeFocusOnTab: true
        // Tab moves on, as in every other field, instead of typing a tab.
        Keys.onTabPressed: area.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        Keys.onBacktabPressed: area.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
        background: null
        Accessible.name: control.label
    }

    background: Rectangle {
        implicitHeight: control.label !== "" ? 60 : 48
        radius: Theme.radius
        color: Theme.surfaceLowest
        border.width: area.activeFocus ? 2 : 1
        border.color: area.activeFocus ? Theme.primary : area.enabled ? Theme.controlOutline : Theme.outline

        Text {
            visible: control.label !== ""
            x: 12
            y: 8
            text: control.label
            font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
            color: Theme.textSecondary
        }
    }
}

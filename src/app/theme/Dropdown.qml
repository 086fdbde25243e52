import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// A drop-down in the look of InputField, its label inside the top edge, over an array of objects. The
// shown choice follows `value` (nothing is shown when no choice has it); choosing one emits chosen(value):
// `Dropdown { label: "Desktop"; model: devices; textRole: "name"; valueRole: "id"; value: form.deviceId;
// onChosen: value => form.pickDevice(value) }`
ComboBox {
    id: control

    property string label
    property var value
    signal chosen(var value)

    function _indexOf(value, choices) {
        if (!choices || value === undefined || value === null)
            return -1
        for (let i = 0; i < choices.length; ++i) {
            if ((valueRole ? choices[i][valueRole] : choices[i]) === value)
                return i
        }
        return -1
    }

    font: Theme.bodyLarge.font
    leftPadding: 12
    rightPadding: 44
    topPadding: label !== "" ? 28 : 12
    bottomPadding: 12
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: label
    currentIndex: _indexOf(value, model)
    onActivated: index => {
        const chosenValue = valueAt(index)
        // Selecting broke the binding: the shown choice follows `value` again.
        currentIndex = Qt.binding(() => _indexOf(value, model))
        chosen(chosenValue)
    }

    contentItem: Text {
        text: control.currentIndex < 0 ? "" : control.displayText
        font: control.font
        color: control.enabled ? Theme.text : Theme.textMuted
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }

    indicator: Icon {
        x: control.width - width - 12
        y: (control.height - height) / 2
        symbol: "keyboard_arrow_down"
        color: control.enabled ? Theme.textSecondary : Theme.textMuted
        rotation: control.popup.visible ? 180 : 0
    }

    background: Rectangle {
        implicitWidth: 240
        implicitHeight: control.label !== "" ? 60 : 48
        radius: Theme.radius
        color: Theme.surfaceLowest
        border.width: control.activeFocus || control.popup.visible ? 2 : 1
        border.color: control.activeFocus || control.popup.visible ? Theme.primary : control.enabled ? Theme.controlOutline : Theme.outline

        Text {
            visible: control.label !== ""
            x: 12
            y: 8
            text: control.label
            font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
            color: Theme.textSecondary
        }
    }

    delegate: ItemDelegate {
        id: choice

        required property int index
        required property var modelData

        width: ListView.view ? ListView.view.width : implicitWidth
        implicitHeight: Theme.menuItemHeight
        leftPadding: 12
        rightPadding: 12
        highlighted: control.highlightedIndex === index
        hoverEnabled: true
        text: control.textRole ? modelData[control.textRole] : modelData
        Accessible.name: text

        contentItem: Text {
            text: choice.text
            font: control.font
            color: choice.index === control.currentIndex ? Theme.primary : Theme.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }

        background: Rectangle {
            radius: Theme.smallRadius
            color: choice.highlighted || choice.down ? Theme.container : "transparent"
        }
    }

    popup: Popup {
        y: control.height + 4
        width: control.width
        implicitHeight: Math.min(contentItem.implicitHeight + 8, 48 * 6 + 8)
        padding: 4

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds

            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Rectangle {
            color: Theme.raised
            border.width: 1
            border.color: Theme.outline
            radius: Theme.radius
        }
    }
}

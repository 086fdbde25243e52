import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// Exclusive choices side by side in one outline, the chosen one filled and ticked:
// `SegmentedChoice { options: [{ value: "zero", text: "From zero" }, …]; value: form.mode; onChosen: v => form.mode = v }`.
// Each segment's objectName is the choice's `name` when given.
Rectangle {
    id: control

    property var options: []
    property string value
    signal chosen(string value)

    implicitWidth: segments.implicitWidth + 2
    implicitHeight: Theme.controlHeight
    radius: height / 2
    color: "transparent"
    border.width: 1
    border.color: enabled ? Theme.controlOutline : Theme.outline
    Accessible.role: Accessible.Grouping

    Row {
        id: segments

        x: 1
        y: 1
        height: parent.height - 2

        Repeater {
            model: control.options

            AbstractButton {
                id: segment

                required property int index
                required property var modelData
                readonly property bool selected: modelData.value === control.value

                objectName: modelData.name || ""
                width: Math.max(implicitWidth, (control.width - 2) / control.options.length)
                height: segments.height
                implicitWidth: label.implicitWidth + (selected ? 18 + 8 : 0) + 32
                hoverEnabled: true
                focusPolicy: Qt.StrongFocus
                checkable: true
                checked: selected
                text: modelData.text
                Accessible.role: Accessible.RadioButton
                Accessible.name: text
                Accessible.checked: selected
                onClicked: {
                    checked = Qt.binding(() => selected)
                    if (!selected)
                        control.chosen(modelData.value)
                }

                background: Rectangle {
                    readonly property bool first: segment.index === 0
                    readonly property bool last: segment.index === control.options.length - 1

                    color: segment.selected ? Theme.container : segment.hovered ? Qt.rgba(0.404, 0.612, 1, 0.08) : "transparent"
                    radius: first || last ? control.radius : 0

                    // Square inner corners where two segments meet.
                    Rectangle {
                        visible: control.options.length > 1 && (parent.first || parent.last)
                        color: parent.color
                        width: parent.radius
                        height: parent.height
                        x: parent.first ? parent.width - width : 0
                    }
                    // The line between two segments.
                    Rectangle {
                        visible: !parent.first
                        width: 1
                        height: parent.height
                        color: control.border.color
                    }

                    FocusRing {
                        control: segment
                        cornerRadius: segment.height / 2
                    }
                }

                contentItem: Item {
                    implicitWidth: row.implicitWidth
                    implicitHeight: row.implicitHeight

                    Row {
                        id: row

                        anchors.centerIn: parent
                        spacing: 8

                        Icon {
                            visible: segment.selected
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "check"
                            size: 18
                            color: segment.enabled ? Theme.primary : Theme.textMuted
                        }
                        Text {
                            id: label

                            anchors.verticalCenter: parent.verticalCenter
                            text: segment.text
                            font: Theme.labelLarge.font
                            color: !segment.enabled ? Theme.textMuted : segment.selected ? Theme.primary : Theme.text
                        }
                    }
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The two-segment choice of an agent's kind: "Local folder" or "Public URL", the chosen one filled and
// ticked. Left and right arrow keys move between the segments.
Item {
    id: choice

    property string kind
    signal chosen(string kind)

    implicitHeight: Theme.controlHeight
    implicitWidth: 320

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: [{ kind: "local", label: "Local folder" }, { kind: "url", label: "Public URL" }]

            AbstractButton {
                id: segment

                required property var modelData
                required property int index
                readonly property bool selected: choice.kind === modelData.kind

                objectName: "agent-kind-" + modelData.kind
                // Two equal halves whatever their labels, so the line between them sits at the middle.
                Layout.preferredWidth: choice.width / 2
                Layout.fillHeight: true
                focusPolicy: Qt.StrongFocus
                hoverEnabled: true
                checkable: true
                checked: selected
                text: modelData.label
                Accessible.role: Accessible.RadioButton
                Accessible.name: text
                Accessible.checked: selected
                onClicked: choice.chosen(modelData.kind)
                Keys.onLeftPressed: choice.chosen("local")
                Keys.onRightPressed: choice.chosen("url")

                background: Item {
                    // The tint is drawn once over the whole segment: the rounded outer side and the squared
                    // inner side overlap, so they are drawn opaque into one layer that takes the tint's
                    // opacity (two translucent pieces would show a darker band where they overlap).
                    Item {
                        anchors.fill: parent
                        opacity: segment.selected ? 0.22 : segment.down ? 0.16 : segment.hovered ? 0.08 : 0
                        visible: opacity > 0
                        layer.enabled: visible

                        Rectangle {
                            anchors.fill: parent
                            radius: height / 2
                            color: Theme.primary
                        }
                        // Square the inner corners: each segment is rounded only on the outer side.
                        Rectangle {
                            width: parent.width / 2
                            height: parent.height
                            x: segment.index === 0 ? parent.width / 2 : 0
                            color: Theme.primary
                        }
                    }

                    FocusRing {
                        control: segment
                        cornerRadius: parent.height / 2
                    }
                }

                contentItem: IconLabel {
                    spacing: 8
                    icon.source: segment.selected ? Theme.icon("check") : ""
                    icon.width: 18
                    icon.height: 18
                    icon.color: Theme.text
                    text: segment.text
                    font: Theme.labelLarge.font
                    color: choice.enabled ? Theme.text : Theme.textMuted
                }
            }
        }
    }

    // The outline and the line between the segments, over their fills.
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: choice.enabled ? Theme.controlOutline : Theme.outline
    }

    Rectangle {
        x: parent.width / 2
        width: 1
        height: parent.height
        color: choice.enabled ? Theme.controlOutline : Theme.outline
    }
}

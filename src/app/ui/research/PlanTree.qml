import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// A plan as a tree, fully open: each node indented 24 per level with an arrow, its label and type, and
// its planned headings below it.
ColumnLayout {
    id: tree

    property PlanTreeModel plan

    objectName: "plan-tree"
    spacing: 8

    Repeater {
        model: tree.plan

        ColumnLayout {
            id: block

            required property int depth
            required property string label
            required property string type
            required property var headings

            objectName: "plan-node"
            Layout.fillWidth: true
            Layout.leftMargin: 24 * depth
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                spacing: 6

                Icon {
                    symbol: "subdirectory_arrow_right"
                    size: 16
                    color: Theme.textMuted
                }
                StyledText {
                    objectName: "plan-node-title"
                    Layout.fillWidth: true
                    text: block.label + "  (" + block.type + ")"
                    font: Qt.font({ family: Theme.textFamily, pixelSize: 14, weight: Font.DemiBold })
                    color: Theme.text
                }
            }
            Repeater {
                model: block.headings

                StyledText {
                    required property string modelData

                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    text: "- " + modelData
                    textStyle: Theme.bodySmall
                    color: Theme.textSecondary
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// One node's content, scrolling: the label, its status and type, the scope, then each section's heading
// and body. Bodies are selectable; each section has a button that copies its body.
Flickable {
    id: view

    // A map from KbDetailModel: label, status, type, scope, sections [{ heading, body }].
    property var node: ({})
    readonly property var sections: node && node.sections ? node.sections : []

    objectName: "node-view"
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 48
    boundsBehavior: Flickable.StopAtBounds

    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column

        x: 24
        y: 24
        width: view.width - 48
        spacing: 12

        StyledText {
            objectName: "node-title"
            Layout.fillWidth: true
            text: view.node.label || ""
            textStyle: Theme.titleLarge
            Accessible.role: Accessible.Heading
        }

        RowLayout {
            spacing: 12

            StatusChip {
                status: view.node.status || ""
            }
            StyledText {
                text: view.node.type || ""
                textStyle: Theme.bodySmall
                color: Theme.textSecondary
            }
        }

        StyledText {
            objectName: "node-scope"
            Layout.fillWidth: true
            visible: (view.node.scope || "") !== ""
            text: view.node.scope || ""
            textStyle: Theme.bodyMedium
            color: Theme.textSecondary
        }

        StyledText {
            objectName: "node-no-sections"
            Layout.fillWidth: true
            visible: view.sections.length === 0
            text: "No sections written yet."
            textStyle: Theme.bodyMedium
            color: Theme.textMuted
        }

        Repeater {
            model: view.sections

            ColumnLayout {
                id: section

                required property var modelData

                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 4

                RowLayout {
                    Layout.fillWidth: true

                    StyledText {
                        Layout.fillWidth: true
                        text: section.modelData.heading
                        textStyle: Theme.titleMedium
                        Accessible.role: Accessible.Heading
                    }
                    IconButton {
                        objectName: "copy-section"
                        iconName: "content_copy"
                        iconSize: 18
                        toolTip: "Copy section"
                        onClicked: {
                            body.selectAll()
                            body.copy()
                            body.deselect()
                            Ui.showSnack(view, "Section copied.")
                        }
                    }
                }
                TextEdit {
                    id: body

                    objectName: "section-body"
                    Layout.fillWidth: true
                    text: section.modelData.body
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    persistentSelection: false
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    font: Theme.bodyMedium.font
                    color: Theme.textSecondary
                    selectionColor: Theme.primary
                    selectedTextColor: Theme.inkOnPrimary
                    activeFocusOnTab: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: section.modelData.heading
                    Accessible.description: text
                }
            }
        }
    }
}

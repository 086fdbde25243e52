import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The list pane: "Devices" with Refresh, the devices, and the log file's line.
Rectangle {
    id: pane

    required property DevicesSectionModel section

    objectName: "device-list-pane"
    color: Theme.surface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PaneHeader {
            Layout.fillWidth: true
            title: "Devices"

            IconButton {
                objectName: "devices-refresh"
                iconName: "refresh"
                toolTip: "Refresh"
                onClicked: pane.section.reload()
            }
        }

        Divider {
            Layout.fillWidth: true
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            EmptyHint {
                objectName: "devices-empty"
                anchors.fill: parent
                visible: pane.section.empty
                text: pane.section.emptyText
            }

            ListView {
                objectName: "device-list"
                anchors.fill: parent
                clip: true
                model: pane.section.devices
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                delegate: DeviceRow {
                    width: ListView.view.width
                    onClicked: pane.section.open(index)
                }
            }
        }

        // Selectable; a click (without dragging a selection) opens the folder that holds the file.
        TextEdit {
            objectName: "log-line"
            visible: pane.section.logLine !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 12
            text: pane.section.logLine
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font: Theme.bodySmall.font
            color: logHover.hovered ? Theme.textSecondary : Theme.textMuted
            selectionColor: Theme.primary
            selectedTextColor: Theme.inkOnPrimary
            Accessible.role: Accessible.Link
            Accessible.name: text
            Accessible.description: "Opens the folder of the log file"

            HoverHandler {
                id: logHover

                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: pane.section.openLogFolder()
            }
            AppToolTip {
                text: "Open the folder of the log file"
                visible: logHover.hovered
            }
        }
    }
}

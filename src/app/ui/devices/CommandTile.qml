import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// One command: its kind with its status chip, then when it was sent and its result, at most four lines.
// The whole result can be copied.
Item {
    id: tile

    required property int index
    required property string commandId
    required property string kind
    required property string status
    required property string date
    required property string resultText

    signal copyRequested

    objectName: "command-tile-" + index
    implicitHeight: content.implicitHeight + 24

    Divider {
        visible: tile.index > 0
        width: parent.width
    }

    RowLayout {
        id: content

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 24
        anchors.rightMargin: 12
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                StyledText {
                    objectName: "command-kind"
                    Layout.fillWidth: true
                    text: tile.kind
                    textStyle: Theme.titleMedium
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                }
                StatusChip {
                    objectName: "command-status"
                    status: tile.status
                }
            }

            StyledText {
                objectName: "command-detail"
                Layout.fillWidth: true
                text: tile.resultText === "" ? tile.date : tile.date + "\n" + tile.resultText
                color: Theme.textSecondary
                maximumLineCount: 4
                elide: Text.ElideRight
                wrapMode: Text.Wrap
            }
        }

        IconButton {
            objectName: "command-copy"
            visible: tile.resultText !== ""
            Layout.alignment: Qt.AlignTop
            iconName: "content_copy"
            iconSize: 20
            toolTip: "Copy result"
            onClicked: tile.copyRequested()
        }
    }
}

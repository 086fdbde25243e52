import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// One agent: a folder for a local agent, a link for a URL agent; its name; its kind (and " - this device"
// where it lives here) over its folder and name or its address; the delete button.
Item {
    id: row

    required property int index
    required property string agentId
    required property string name
    required property bool isLocal
    required property string subtitle

    signal deleteRequested

    objectName: "agent-row-" + index
    implicitHeight: 88

    Divider {
        visible: row.index > 0
        width: parent.width
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 12
        spacing: 16

        Icon {
            symbol: row.isLocal ? "folder" : "link"
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 4

            StyledText {
                objectName: "agent-name"
                Layout.fillWidth: true
                // One line: no extra height, which Text adds below the line and which left the name against
                // the row's top and far from the subtitle.
                lineHeight: 1.0
                text: row.name
                textStyle: Theme.bodyLarge
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
            StyledText {
                objectName: "agent-subtitle"
                Layout.fillWidth: true
                lineHeight: 1.2
                text: row.subtitle
                color: Theme.textSecondary
                maximumLineCount: 2
                elide: Text.ElideRight
                wrapMode: Text.Wrap
            }
        }

        IconButton {
            objectName: "agent-delete"
            iconName: "delete"
            toolTip: "Delete"
            onClicked: row.deleteRequested()
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// One desktop: a computer, its name, its platform (" - this device" here) and when it was last seen;
// drawn selected while its detail is shown.
ItemDelegate {
    id: row

    required property int index
    required property string deviceId
    required property string name
    required property string subtitle
    required property bool threeLine
    required property bool shown

    objectName: "device-row-" + index
    implicitHeight: threeLine ? 88 : 72
    padding: 0
    leftPadding: 24
    rightPadding: 16
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    highlighted: shown
    Accessible.name: name

    background: Rectangle {
        color: row.shown ? Theme.container
               : row.down ? Qt.rgba(0.804, 0.82, 0.851, 0.12)
               : row.hovered ? Qt.rgba(0.804, 0.82, 0.851, 0.06) : "transparent"

        Divider {
            visible: row.index > 0
            width: parent.width
        }

        Rectangle {
            visible: row.shown
            width: 3
            height: parent.height
            color: Theme.primary
        }

        FocusRing {
            control: row
            anchors.margins: 2
            cornerRadius: 2
        }
    }

    contentItem: RowLayout {
        spacing: 16

        Icon {
            symbol: "computer"
            color: row.shown ? Theme.primary : Theme.textSecondary
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 4

            StyledText {
                objectName: "device-name"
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
                objectName: "device-subtitle"
                Layout.fillWidth: true
                lineHeight: 1.2
                text: row.subtitle
                color: Theme.textSecondary
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// A pane's title row: the title in the large title style taking the free width, then the actions given
// as children. `PaneHeader { title: "Devices"; IconButton { iconName: "refresh"; toolTip: "Refresh" } }`
Item {
    id: header

    property string title
    default property alias actions: actionRow.data

    implicitHeight: Math.max(titleText.implicitHeight, actionRow.implicitHeight) + 16 + 12
    implicitWidth: 24 + titleText.implicitWidth + actionRow.implicitWidth + 12

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.topMargin: 16
        anchors.rightMargin: 12
        anchors.bottomMargin: 12
        spacing: 8

        StyledText {
            id: titleText

            Layout.fillWidth: true
            text: header.title
            textStyle: Theme.titleLarge
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.Heading
        }

        Row {
            id: actionRow

            spacing: 4
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The narrow layout's navigation bar: one destination per section, side by side.
Rectangle {
    id: bar

    property var labels: []
    property var icons: []
    property var sections: []
    property int currentIndex: 0
    signal selected(int position)

    objectName: "bottom-bar"
    implicitHeight: 80
    color: Theme.surfaceLowest

    RowLayout {
        anchors.fill: parent
        anchors.topMargin: 6
        spacing: 0

        Repeater {
            model: bar.labels

            NavDestination {
                required property int index
                required property string modelData

                objectName: "nav-" + bar.sections[index]
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: modelData
                iconName: bar.icons[index]
                indicatorWidth: 64
                boldOnlyWhenSelected: true
                selected: index === bar.currentIndex
                onClicked: bar.selected(index)
            }
        }
    }
}

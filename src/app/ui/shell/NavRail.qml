import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The wide layout's navigation: the brand avatar on top, the sections below it, the account menu at the
// bottom, on the lowest surface.
Rectangle {
    id: rail

    property var labels: []
    property var icons: []
    property var sections: []
    property int currentIndex: 0
    property string email
    signal selected(int position)
    signal signOutRequested()

    objectName: "nav-rail"
    implicitWidth: 88
    color: Theme.surfaceLowest

    ColumnLayout {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.topMargin: 12
        spacing: 0

        BrandAvatar {
            id: avatar

            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            size: 44

            HoverHandler {
                id: avatarHover
            }
            AppToolTip {
                text: "Tomevane by Varnholt"
                visible: avatarHover.hovered
            }
        }

        Repeater {
            model: rail.labels

            NavDestination {
                required property int index
                required property string modelData

                objectName: "nav-" + rail.sections[index]
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 4
                text: modelData
                iconName: rail.icons[index]
                selected: index === rail.currentIndex
                onClicked: rail.selected(index)
            }
        }
    }

    AccountButton {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        email: rail.email
        opensUpward: true
        onSignOutRequested: rail.signOutRequested()
    }
}

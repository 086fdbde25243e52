import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The narrow layout's top bar: brand avatar and the current section's name, the account menu at the right.
Rectangle {
    id: bar

    property string title
    property string email
    signal signOutRequested()

    objectName: "top-bar"
    implicitHeight: 64
    color: Theme.surfaceLowest

    Row {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        BrandAvatar {
            anchors.verticalCenter: parent.verticalCenter
            size: 30
        }
        StyledText {
            objectName: "top-bar-title"
            anchors.verticalCenter: parent.verticalCenter
            text: bar.title
            textStyle: Theme.titleLarge
            // One line: the style's extra line spacing would go below the glyphs and lift them above
            // the avatar's middle.
            lineHeight: 1.0
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.Heading
        }
    }

    AccountButton {
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        email: bar.email
        onSignOutRequested: bar.signOutRequested()
    }

    Divider {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}

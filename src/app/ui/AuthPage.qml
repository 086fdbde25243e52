import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// What a signed-out user sees: the brand, a short explanation and the Google sign-in button.
Rectangle {
    id: page

    property SignInApi signIn

    objectName: "auth-page"
    color: Theme.surfaceLowest

    AuthPageModel {
        id: model

        signIn: page.signIn
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column

            width: Math.min(420, parent.width - 48)
            x: (parent.width - width) / 2
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            spacing: 0

            BrandAvatar {
                Layout.alignment: Qt.AlignHCenter
                size: 76
            }
            StyledText {
                Layout.topMargin: 16
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Tomevane"
                textStyle: Theme.headlineMedium
                Accessible.role: Accessible.Heading
            }
            ByVarnholt {
                Layout.topMargin: 4
                Layout.alignment: Qt.AlignHCenter
                markHeight: 14
            }

            Card {
                objectName: "sign-in-card"
                Layout.topMargin: 24
                Layout.fillWidth: true
                padding: 24

                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 0

                    StyledText {
                        Layout.fillWidth: true
                        text: "Sign in"
                        textStyle: Theme.titleLarge
                        Accessible.role: Accessible.Heading
                    }
                    StyledText {
                        Layout.topMargin: 4
                        Layout.fillWidth: true
                        text: "Continue with your Google account. A new account is created the first time."
                        textStyle: Theme.bodySmall
                    }
                    StyledText {
                        objectName: "sign-in-error"
                        Layout.topMargin: 12
                        Layout.fillWidth: true
                        visible: model.error !== ""
                        text: model.error
                        textStyle: Theme.bodySmall
                        color: Theme.error
                        Accessible.role: Accessible.AlertMessage
                    }
                    StyledText {
                        objectName: "sign-in-waiting"
                        Layout.topMargin: 12
                        Layout.fillWidth: true
                        visible: model.busy
                        text: "Finish the sign-in in your browser, then come back here."
                        textStyle: Theme.bodySmall
                    }
                    FilledButton {
                        objectName: "google-sign-in"
                        Layout.topMargin: 24
                        Layout.fillWidth: true
                        text: "Continue with Google"
                        enabled: !model.busy
                        focus: true
                        onClicked: model.google()
                    }
                }
            }
        }
    }
}

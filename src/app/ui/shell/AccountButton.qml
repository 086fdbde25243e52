import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The account menu: an icon button that opens the user's e-mail (shown, not choosable) and "Sign out".
IconButton {
    id: button

    property string email
    property bool opensUpward: false
    signal signOutRequested()

    objectName: "account-button"
    iconName: "account_circle"
    toolTip: "Account"
    onClicked: menu.opened ? menu.close() : menu.open()

    AppMenu {
        id: menu

        objectName: "account-menu"
        x: button.opensUpward ? button.width + 8 : button.width - width
        y: button.opensUpward ? button.height - height : button.height + 4

        AppMenuItem {
            objectName: "account-email"
            text: button.email
            enabled: false
        }
        AppMenuItem {
            objectName: "account-sign-out"
            text: "Sign out"
            // The menu does not wait for the sign-out.
            onTriggered: button.signOutRequested()
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// A page that a narrow layout pushes onto its section's StackView: a title bar with a back button and
// the title, then the content given as children. Back, Escape and Alt+Left pop it.
// `stack.push(pageComponent, { title: kb.name })` with `PushedPage { KbDetail { anchors.fill: parent } }`.
Rectangle {
    id: page

    property string title
    default property alias content: body.data

    color: Theme.surface

    function back() {
        if (StackView.view)
            StackView.view.pop()
    }

    Rectangle {
        id: bar

        objectName: "page-bar"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 56
        color: Theme.surface

        IconButton {
            id: backButton

            objectName: "page-back"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: "arrow_back"
            toolTip: "Back"
            onClicked: page.back()
        }
        StyledText {
            objectName: "page-title"
            anchors.left: backButton.right
            anchors.leftMargin: 8
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: page.title
            textStyle: Theme.titleLarge
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        Divider {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
        }
    }

    Item {
        id: body

        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
    }

    Shortcut {
        sequences: ["Esc", "Alt+Left"]
        enabled: page.visible && page.StackView.status === StackView.Active
        onActivated: page.back()
    }
}

import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The signed-in frame on screen: a progress indicator until the capabilities are known, then the shell;
// the "Device: " bar over the bottom edge while the device service holds an error.
Item {
    id: view

    required property AppContext app
    property alias frame: signedInFrame

    objectName: "signed-in-frame"

    SignedInFrame {
        id: signedInFrame

        app: view.app
    }

    Rectangle {
        objectName: "frame-loading"
        anchors.fill: parent
        visible: !signedInFrame.ready
        color: Theme.surface

        Spinner {
            anchors.centerIn: parent
            running: parent.visible
        }
    }

    Loader {
        anchors.fill: parent
        active: signedInFrame.ready

        sourceComponent: AdaptiveShell {
            frame: signedInFrame
        }
    }

    Rectangle {
        objectName: "device-error-bar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: signedInFrame.deviceError !== ""
        height: visible ? barText.implicitHeight + 16 : 0
        color: Theme.error
        z: 10
        Accessible.role: Accessible.AlertMessage
        Accessible.name: barText.text

        Text {
            id: barText

            x: 8
            y: 8
            width: parent.width - 16
            text: "Device: " + signedInFrame.deviceError
            color: Theme.inkOnPrimary
            font: Theme.bodyMedium.font
            wrapMode: Text.Wrap
        }
    }
}

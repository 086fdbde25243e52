import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// A desktop's detail as a page of its own (narrow layout): a title bar with Back and the device's name
// over the detail.
Rectangle {
    id: devicePage

    property KbBackend backend
    property bool canSend
    // id, name, platform, isThisDevice
    property var device: ({})

    objectName: "device-page"
    color: Theme.surface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 8

            IconButton {
                objectName: "device-page-back"
                iconName: "arrow_back"
                toolTip: "Back"
                onClicked: devicePage.StackView.view.pop()
            }
            StyledText {
                objectName: "device-page-title"
                Layout.fillWidth: true
                text: devicePage.device.name || ""
                textStyle: Theme.titleMedium
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }

        Divider {
            Layout.fillWidth: true
        }

        DeviceDetail {
            Layout.fillWidth: true
            Layout.fillHeight: true
            backend: devicePage.backend
            deviceId: devicePage.device.id || ""
            name: devicePage.device.name || ""
            platform: devicePage.device.platform || ""
            isThisDevice: devicePage.device.isThisDevice === true
            canSend: devicePage.canSend
        }
    }

    Keys.onEscapePressed: StackView.view.pop()
    Keys.onBackPressed: StackView.view.pop()
}

import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// The devices section. Wide: the device list 340 wide beside the shown desktop's detail. Narrow: the list
// fills the page and opening a desktop pushes its detail as a page of its own.
Rectangle {
    id: page

    property KbBackend backend
    property int platform
    property Capabilities capabilities
    property bool wide: false
    // Empty without a log.
    property string logPath
    // Empty until the device is registered, and without a device service.
    property string deviceId

    objectName: "section-devices"
    color: Theme.surface

    DevicesSectionModel {
        id: devices

        backend: page.backend
        platform: page.platform
        capabilities: page.capabilities
        deviceId: page.deviceId
        wide: page.wide
        logPath: page.logPath
    }

    Spinner {
        objectName: "devices-loading"
        anchors.centerIn: parent
        visible: devices.loading
        running: visible
    }

    ErrorText {
        objectName: "devices-error"
        anchors.left: parent.left
        anchors.right: parent.right
        visible: !devices.loading && devices.error !== ""
        text: devices.error
    }

    Loader {
        anchors.fill: parent
        active: !devices.loading && devices.error === ""
        sourceComponent: page.wide ? wideLayout : narrowLayout
    }

    Component {
        id: wideLayout

        MasterDetail {
            masterWidth: 340

            master: DeviceListPane {
                section: devices
            }

            detail: Item {
                EmptyHint {
                    objectName: "devices-select-hint"
                    anchors.fill: parent
                    visible: devices.shownDeviceId === ""
                    text: "Select a device."
                }

                // Keyed by the device: another desktop gets a detail of its own, with its own live list.
                Repeater {
                    model: devices.shownDeviceId === "" ? [] : [devices.shownDeviceId]

                    DeviceDetail {
                        required property string modelData

                        width: parent ? parent.width : 0
                        height: parent ? parent.height : 0
                        backend: page.backend
                        deviceId: modelData
                        name: devices.shownDevice.name || ""
                        platform: devices.shownDevice.platform || ""
                        isThisDevice: devices.shownDevice.isThisDevice === true
                        canSend: devices.canSend
                    }
                }
            }
        }
    }

    Component {
        id: narrowLayout

        StackView {
            id: stack

            objectName: "devices-stack"

            initialItem: DeviceListPane {
                section: devices
            }

            Connections {
                target: devices

                function onOpenPage(device) {
                    stack.push(devicePage, { device: device })
                }
            }
        }
    }

    Component {
        id: devicePage

        DevicePage {
            backend: page.backend
            canSend: devices.canSend
        }
    }
}

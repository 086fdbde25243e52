import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The strip that offers an update, above every page; nothing at all while there is nothing to offer.
Rectangle {
    id: banner

    // What to show, derived from the update controller; the root view holds it.
    property UpdateBannerModel model

    objectName: "update-banner"
    visible: model.shown
    implicitHeight: visible ? row.implicitHeight + 24 : 0
    color: Theme.surfaceLowest
    Accessible.role: Accessible.AlertMessage
    Accessible.name: model.title

    RowLayout {
        id: row

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 12

        Icon {
            symbol: "system_update_alt"
            size: 20
            color: Theme.primary
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Text {
                objectName: "update-title"
                Layout.fillWidth: true
                text: model.title
                color: Theme.text
                font: Qt.font({ family: Theme.textFamily, pixelSize: 14, weight: Font.DemiBold })
                elide: Text.ElideRight
            }
            Text {
                objectName: "update-detail"
                Layout.fillWidth: true
                visible: text !== ""
                text: model.detail
                color: Theme.textSecondary
                font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }

        FilledButton {
            objectName: "update-now"
            text: "Update now"
            enabled: model.canUpdate
            onClicked: model.updateNow()
        }

        IconButton {
            objectName: "update-dismiss"
            iconName: "close"
            iconSize: 18
            toolTip: "Dismiss"
            enabled: model.canDismiss
            onClicked: model.dismiss()
        }
    }

    Divider {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }

    // While the installer downloads: how much has arrived, or a running bar while the size is unknown.
    LinearProgress {
        objectName: "update-progress"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 3
        visible: model.installing
        indeterminate: !model.progressKnown
        value: model.progress
        Accessible.name: "Download progress"
    }
}

import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// The root view: the update banner (when there is an update controller) above the gate's page, and the
// window's message area over everything.
Rectangle {
    id: root

    required property AppContext app

    objectName: "kb-app"
    color: Theme.surface

    // The base palette of plain controls (scroll bars, text selections) in our colours.
    palette.window: Theme.surface
    palette.windowText: Theme.text
    palette.base: Theme.surfaceLowest
    palette.text: Theme.text
    palette.button: Theme.raised
    palette.buttonText: Theme.text
    palette.highlight: Theme.primary
    palette.highlightedText: Theme.inkOnPrimary
    palette.mid: Theme.outline
    palette.dark: Theme.primary
    palette.light: Theme.raised
    palette.midlight: Theme.outline
    palette.toolTipBase: Theme.raised
    palette.toolTipText: Theme.text
    palette.placeholderText: Theme.textMuted

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The banner is made only while it has something to offer, and its file is compiled then: the
        // first page does not wait for it. The banner shows this same model.
        UpdateBannerModel {
            id: updateOffer

            controller: root.app.updates
        }

        Loader {
            id: updateBanner

            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            active: updateOffer.shown
            visible: active

            Component.onCompleted: updateBanner.setSource("UpdateBanner.qml", {"model": updateOffer})
        }

        Gate {
            Layout.fillWidth: true
            Layout.fillHeight: true
            app: root.app
        }
    }

    SnackArea {}
}

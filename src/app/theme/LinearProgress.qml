import QtQuick
import QtQuick.Controls.Basic

// A thin progress bar in the accent colour on a raised track; `indeterminate` runs a moving segment.
ProgressBar {
    id: control

    implicitHeight: 4

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 4
        color: Theme.raised
    }

    contentItem: Item {
        implicitHeight: 4
        clip: true

        Rectangle {
            visible: !control.indeterminate
            width: control.visualPosition * parent.width
            height: parent.height
            color: Theme.primary
        }

        Rectangle {
            id: runner

            visible: control.indeterminate
            width: parent.width * 0.3
            height: parent.height
            color: Theme.primary

            XAnimator on x {
                running: control.indeterminate && control.visible
                from: -runner.width
                to: control.width
                duration: 1200
                loops: Animation.Infinite
            }
        }
    }
}

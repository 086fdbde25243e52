import QtQuick
import QtQuick.Layouts
import Tomevane.Theme
import Tomevane.Ui

// A request's progress lines at the section's now: the waiting note, the worker's text, the bar with
// done / total, the minutes left and the no-news warning. No lines take no space.
ColumnLayout {
    id: view

    property var request
    property date now

    objectName: "research-progress"
    spacing: 2
    visible: !lines.empty

    ProgressLinesModel {
        id: lines

        request: view.request
        now: view.now
    }

    StyledText {
        objectName: "progress-waiting"
        Layout.fillWidth: true
        visible: lines.waiting
        text: "Waiting for the worker to pick this up..."
        textStyle: Theme.bodySmall
    }
    StyledText {
        objectName: "progress-text"
        Layout.fillWidth: true
        visible: lines.text !== ""
        text: lines.text
        textStyle: Theme.bodySmall
    }
    RowLayout {
        Layout.fillWidth: true
        visible: lines.hasBar
        spacing: 8

        LinearProgress {
            objectName: "progress-bar"
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            from: 0
            to: 1
            value: lines.barValue
        }
        StyledText {
            objectName: "progress-count"
            text: lines.barLabel
            textStyle: Theme.bodySmall
            wrapMode: Text.NoWrap
        }
    }
    StyledText {
        objectName: "progress-minutes"
        Layout.fillWidth: true
        visible: lines.minutesLeft !== ""
        text: lines.minutesLeft
        textStyle: Theme.bodySmall
    }
    StyledText {
        objectName: "progress-no-news"
        Layout.fillWidth: true
        visible: lines.noNews !== ""
        text: lines.noNews
        font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
        color: Theme.warning
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Tomevane.Theme
import Tomevane.Ui

// The New research dialog: knowledge base, topic, from zero or into an existing node, and, where the
// platform allows it, the cloud worker or a local agent on one of the user's desktops. answered(true)
// when a request was created, answered(false) on Cancel or Escape; closing it any other way answers
// nothing. Enter in the topic starts the research (Shift+Enter breaks the line).
AppDialog {
    id: dialog

    property KbBackend backend
    property bool localRunnerAllowed: false
    signal answered(bool created)

    property bool _answered: false

    function _answer(created) {
        if (_answered)
            return
        _answered = true
        answered(created)
        close()
    }

    function _start() {
        if (!form.busy)
            form.submit(topicField.text)
    }

    objectName: "new-research"
    title: "New research"
    closePolicy: Popup.NoAutoClose
    // Kept inside the window: on a short one the form gets the height that is left and scrolls.
    margins: 16
    readonly property real _formRoom: (T.Overlay.overlay ? T.Overlay.overlay.height : 720) - 2 * margins - topPadding
                                      - bottomPadding - implicitHeaderHeight - implicitFooterHeight - 2 * spacing
    onClosed: destroy()

    NewResearchModel {
        id: form

        backend: dialog.backend
        localRunnerAllowed: dialog.localRunnerAllowed
        onCreated: dialog._answer(true)
    }

    Shortcut {
        sequence: "Esc"
        enabled: dialog.visible && !form.busy
        onActivated: dialog._answer(false)
    }

    contentItem: Flickable {
        id: formView

        objectName: "new-research-form"

        // Scrolls just far enough for the item to show whole, when it is shown.
        function reveal(item) {
            if (item.visible && item.y + item.height > contentY + height)
                contentY = Math.min(item.y + item.height - height, Math.max(0, contentHeight - height))
        }

        // The error is the form's last line, below the fold on a short window: brought into view once the
        // layout has made room for it and placed it (in either order).
        onContentHeightChanged: reveal(errorLine)

        implicitWidth: 420
        implicitHeight: Math.min(content.implicitHeight, dialog._formRoom)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        // In the dialog's right padding, and shown for as long as part of the form is out of view.
        ScrollBar.vertical: ScrollBar {
            id: formBar

            objectName: "new-research-scrollbar"
            parent: formView.parent
            anchors.top: formView.top
            anchors.bottom: formView.bottom
            anchors.left: formView.right
            anchors.leftMargin: 6
            policy: formView.contentHeight > formView.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

            // The Basic style's handle nearly vanishes on the dialog's fill; shown when it is on as the style
            // shows it.
            contentItem: Rectangle {
                implicitWidth: 6
                implicitHeight: 6
                radius: 3
                color: Theme.textMuted
                opacity: formBar.policy === ScrollBar.AlwaysOn || (formBar.active && formBar.size < 1.0)
                         ? (formBar.pressed ? 0.9 : 0.6) : 0
            }
        }

        ColumnLayout {
            id: content

            width: 420
            spacing: 16

            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 80
                visible: form.kbLoading

                Spinner {
                    objectName: "new-research-loading"
                    anchors.centerIn: parent
                    running: parent.visible
                }
            }

            // In the form's own margins, like the other lines (ErrorText adds its own around it).
            StyledText {
                objectName: "new-research-kb-error"
                Layout.fillWidth: true
                visible: form.kbFailed
                text: form.kbError
                textStyle: Theme.bodyMedium
                color: Theme.error
                Accessible.role: Accessible.AlertMessage
            }

            StyledText {
                objectName: "new-research-no-kbs"
                Layout.fillWidth: true
                visible: !form.kbLoading && !form.kbFailed && form.kbs.length === 0
                text: "Create a knowledge base first (My KBs)."
                textStyle: Theme.bodyMedium
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: !form.kbLoading && !form.kbFailed && form.kbs.length > 0
                spacing: 16

                Dropdown {
                    objectName: "new-research-kb"
                    Layout.fillWidth: true
                    label: "Knowledge base"
                    model: form.kbs
                    textRole: "name"
                    valueRole: "id"
                    value: form.kbId
                    enabled: !form.busy
                    onChosen: value => form.pickKb(value)
                }

                ScrollView {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(Math.max(topicField.implicitHeight, 60), 28 + 3 * 24 + 12)

                    TextArea {
                        id: topicField

                        objectName: "new-research-topic"
                        enabled: !form.busy
                        wrapMode: TextEdit.Wrap
                        font: Theme.bodyLarge.font
                        color: Theme.text
                        placeholderTextColor: Theme.textMuted
                        selectionColor: Theme.primary
                        selectedTextColor: Theme.inkOnPrimary
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 28
                        bottomPadding: 12
                        Accessible.name: "Topic"
                        Keys.onReturnPressed: event => {
                            if (event.modifiers & Qt.ShiftModifier)
                                event.accepted = false
                            else
                                dialog._start()
                        }
                        Keys.onEnterPressed: event => dialog._start()

                        background: Rectangle {
                            radius: Theme.radius
                            color: Theme.surfaceLowest
                            border.width: topicField.activeFocus ? 2 : 1
                            border.color: topicField.activeFocus ? Theme.primary : topicField.enabled ? Theme.controlOutline : Theme.outline

                            Text {
                                x: 12
                                y: 8
                                text: "Topic"
                                font: Qt.font({ family: Theme.textFamily, pixelSize: 12 })
                                color: Theme.textSecondary
                            }
                        }
                    }
                }

                SegmentedChoice {
                    objectName: "new-research-mode"
                    Layout.fillWidth: true
                    enabled: !form.busy
                    options: [{ value: "zero", text: "From zero", name: "mode-zero" },
                              { value: "existing", text: "Into existing", name: "mode-existing" }]
                    value: form.mode
                    onChosen: value => form.mode = value
                }

                Dropdown {
                    objectName: "new-research-anchor"
                    Layout.fillWidth: true
                    visible: form.mode === "existing"
                    label: "Anchor node"
                    model: form.nodes
                    textRole: "name"
                    valueRole: "id"
                    value: form.anchor
                    enabled: !form.busy
                    onChosen: value => form.anchor = value
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    visible: form.runnerChoice
                    spacing: 16

                    SegmentedChoice {
                        objectName: "new-research-runner"
                        Layout.fillWidth: true
                        enabled: !form.busy
                        options: [{ value: "cloud", text: "Cloud (starter quota)", name: "runner-cloud" },
                                  { value: "device", text: "My desktop agent", name: "runner-device" }]
                        value: form.runner
                        onChosen: value => form.runner = value
                    }

                    Dropdown {
                        objectName: "new-research-device"
                        Layout.fillWidth: true
                        visible: form.runner === "device"
                        label: "Desktop"
                        model: form.devices
                        textRole: "name"
                        valueRole: "id"
                        value: form.deviceId
                        enabled: !form.busy
                        onChosen: value => form.pickDevice(value)
                    }
                    Dropdown {
                        objectName: "new-research-agent"
                        Layout.fillWidth: true
                        visible: form.runner === "device"
                        label: "Local agent"
                        model: form.deviceAgents
                        textRole: "name"
                        valueRole: "id"
                        value: form.agentId
                        enabled: !form.busy
                        onChosen: value => form.agentId = value
                    }
                    StyledText {
                        objectName: "new-research-quota"
                        Layout.fillWidth: true
                        text: form.runner === "device" ? "No starter quota used." : "Uses one starter research."
                        textStyle: Theme.bodySmall
                        color: form.runner === "device" ? Theme.success : Theme.textMuted
                    }
                }
            }

            StyledText {
                id: errorLine

                objectName: "new-research-error"
                Layout.fillWidth: true
                visible: form.error !== ""
                text: form.error
                textStyle: Theme.bodyMedium
                color: Theme.error
                onTextChanged: formView.reveal(errorLine)
                onYChanged: formView.reveal(errorLine)
            }
        }
    }

    footer: RowLayout {
        spacing: 8

        Item {
            Layout.fillWidth: true
        }
        TextButton {
            objectName: "new-research-cancel"
            text: "Cancel"
            enabled: !form.busy
            Layout.bottomMargin: 24
            onClicked: dialog._answer(false)
        }
        FilledButton {
            objectName: "new-research-start"
            text: "Start"
            enabled: !form.busy
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            onClicked: dialog._start()
        }
    }
    onOpened: topicField.forceActiveFocus()
}

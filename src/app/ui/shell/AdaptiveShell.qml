import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The signed-in user's main content: the sections the capabilities allow, switched with a side rail on
// wide windows (1024 logical pixels and more) and with top and bottom bars on narrow ones. A section's
// page is built when it is first opened and kept alive, hidden, when the user switches away.
Item {
    id: shell

    required property SignedInFrame frame
    readonly property bool wide: width >= 1024

    objectName: "adaptive-shell"

    ShellModel {
        id: shellModel

        platform: shell.frame.platform
        capabilities: shell.frame.capabilities
    }

    Loader {
        id: rail

        active: shell.wide && !shellModel.empty
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: active ? 88 : 0

        sourceComponent: NavRail {
            labels: shellModel.labels
            icons: shellModel.icons
            sections: shellModel.sections
            currentIndex: shellModel.index
            email: shell.frame.userEmail
            onSelected: position => shellModel.select(position)
            onSignOutRequested: shell.frame.signOut()
        }
    }

    Divider {
        id: railDivider

        vertical: true
        visible: rail.active
        anchors.left: rail.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: visible ? 1 : 0
    }

    Loader {
        id: topBar

        active: !shell.wide && !shellModel.empty
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: active ? 64 : 0

        sourceComponent: TopBar {
            title: shellModel.currentLabel
            email: shell.frame.userEmail
            onSignOutRequested: shell.frame.signOut()
        }
    }

    Loader {
        id: bottomBar

        active: !shell.wide && !shellModel.empty
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: active ? 80 : 0

        sourceComponent: BottomBar {
            labels: shellModel.labels
            icons: shellModel.icons
            sections: shellModel.sections
            currentIndex: shellModel.index
            onSelected: position => shellModel.select(position)
        }
    }

    // The page area: one page per section, built on its first visit.
    Item {
        id: pages

        anchors.left: railDivider.right
        anchors.right: parent.right
        anchors.top: topBar.bottom
        anchors.bottom: bottomBar.top

        Repeater {
            model: shellModel.sections

            Loader {
                required property int index
                required property string modelData

                objectName: "page-" + modelData
                anchors.fill: parent
                active: shellModel.visited[index] === true
                visible: index === shellModel.index
                sourceComponent: {
                    switch (modelData) {
                    case "kbs": return kbsPage
                    case "research": return researchPage
                    case "agents": return agentsPage
                    case "devices": return devicesPage
                    }
                    return null
                }
            }
        }
    }

    Component {
        id: kbsPage

        KbsSection {
            backend: shell.frame.backend
            wide: shell.wide
        }
    }
    Component {
        id: researchPage

        ResearchSection {
            backend: shell.frame.backend
            wide: shell.wide
            platform: shell.frame.platform
            capabilities: shell.frame.capabilities
        }
    }
    Component {
        id: agentsPage

        AgentsSection {
            backend: shell.frame.backend
            platform: shell.frame.platform
            capabilities: shell.frame.capabilities
            deviceId: shell.frame.deviceId
            localAgentCheck: shell.frame.localAgentCheck
        }
    }
    Component {
        id: devicesPage

        DevicesSection {
            backend: shell.frame.backend
            platform: shell.frame.platform
            capabilities: shell.frame.capabilities
            wide: shell.wide
            logPath: shell.frame.logPath
            deviceId: shell.frame.deviceId
        }
    }

    // No section allowed: say so, and keep the account menu so the user can sign out.
    Rectangle {
        objectName: "empty-shell"
        anchors.fill: parent
        visible: shellModel.empty
        color: Theme.surface

        AccountButton {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 12
            email: shell.frame.userEmail
            onSignOutRequested: shell.frame.signOut()
        }

        Column {
            anchors.centerIn: parent
            width: Math.min(420, parent.width - 48)
            spacing: 8

            BrandAvatar {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 44
            }
            StyledText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Nothing to show yet"
                textStyle: Theme.titleLarge
            }
            StyledText {
                objectName: "empty-shell-notice"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Your account has no sections enabled on this device. Sign out, or ask your administrator to enable them."
                textStyle: Theme.bodyMedium
                color: Theme.textSecondary
            }
        }
    }

    // Ctrl+1 … Ctrl+4 open the sections in their order.
    Repeater {
        model: 4

        Item {
            required property int index

            Shortcut {
                sequence: "Ctrl+" + (index + 1)
                enabled: index < shellModel.sections.length
                onActivated: shellModel.select(index)
            }
        }
    }
}

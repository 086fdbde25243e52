import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// The research section: the user's requests, live, with their status and progress; in the wide layout
// the shown request's detail beside the list (380 wide), in the narrow one the detail on a pushed page.
Rectangle {
    id: researchSection

    property KbBackend backend
    property bool wide: false
    property int platform
    property Capabilities capabilities

    objectName: "section-research"
    color: Theme.surface

    ResearchSectionModel {
        id: sectionModel

        backend: researchSection.backend
        wide: researchSection.wide
        shown: researchSection.visible
        platform: researchSection.platform
        capabilities: researchSection.capabilities
        onMessage: text => Ui.showSnack(researchSection, text)
        onPageRequested: requestId => narrowStack.push(detailPage, { requestId: requestId })
    }

    function startNew() {
        const dialog = newResearchDialog.createObject(researchSection, { backend: researchSection.backend,
                                                                 localRunnerAllowed: sectionModel.localRunnerAllowed })
        dialog.answered.connect(created => {
            if (researchSection)
                sectionModel.newResearchClosed(created)
        })
        dialog.open()
    }

    Spinner {
        objectName: "research-loading"
        anchors.centerIn: parent
        visible: !sectionModel.loaded
        running: visible
    }

    Loader {
        anchors.fill: parent
        active: researchSection.wide && sectionModel.loaded

        sourceComponent: MasterDetail {
            masterWidth: 380
            master: ResearchList {
                section: sectionModel
                highlightedId: sectionModel.shownId
                onNewRequested: researchSection.startNew()
            }
            detail: Item {
                EmptyHint {
                    objectName: "research-detail-hint"
                    anchors.fill: parent
                    visible: sectionModel.shownId === ""
                    text: "Select a research to follow it."
                }
                // Keyed by the request: another one gets a detail of its own (and its own busy flag).
                Repeater {
                    model: sectionModel.shownId === "" ? [] : [sectionModel.shownId]

                    ResearchDetail {
                        required property string modelData

                        width: parent ? parent.width : 0
                        height: parent ? parent.height : 0
                        backend: researchSection.backend
                        list: sectionModel.requests
                        requestId: modelData
                    }
                }
            }
        }
    }

    StackView {
        id: narrowStack

        objectName: "research-stack"
        anchors.fill: parent
        visible: !researchSection.wide && sectionModel.loaded
        initialItem: narrowList

        Connections {
            target: researchSection
            function onWideChanged() {
                if (researchSection.wide)
                    narrowStack.pop(null, StackView.Immediate)
            }
        }
    }

    Component {
        id: narrowList

        ResearchList {
            section: sectionModel
            highlightedId: ""
            onNewRequested: researchSection.startNew()
        }
    }

    Component {
        id: detailPage

        PushedPage {
            id: page

            property string requestId

            objectName: "research-page"
            title: "Research"

            ResearchDetail {
                anchors.fill: parent
                backend: researchSection.backend
                list: sectionModel.requests
                requestId: page.requestId
            }
        }
    }

    Component {
        id: newResearchDialog

        NewResearchDialog {}
    }
}

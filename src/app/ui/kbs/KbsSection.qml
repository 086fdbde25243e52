import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// The knowledge-base section: the list of knowledge bases and, side by side in the wide layout, the tree
// of the shown one; in the narrow layout the list alone, opening an entry pushes its tree as a page.
Rectangle {
    id: section

    property KbBackend backend
    property bool wide: false

    objectName: "section-kbs"
    color: Theme.surface

    KbsSectionModel {
        id: sectionModel

        backend: section.backend
        wide: section.wide
        onMessage: text => Ui.showSnack(section, text)
        onPageRequested: (kbId, name) => narrowStack.push(kbPage, { title: name, kbId: kbId })
    }

    function create() {
        Ui.askText(section, answer => sectionModel.createNamed(answer))
    }

    ErrorText {
        objectName: "kbs-error"
        anchors.fill: parent
        visible: sectionModel.failed
        text: sectionModel.error
    }

    Spinner {
        objectName: "kbs-loading"
        anchors.centerIn: parent
        visible: sectionModel.loading
        running: visible
    }

    // Wide: the list 340 wide, the shown knowledge base's tree beside it.
    Loader {
        anchors.fill: parent
        active: section.wide && !sectionModel.loading && !sectionModel.failed

        sourceComponent: MasterDetail {
            masterWidth: 340
            master: KbListView {
                kbs: sectionModel.kbs
                highlightedId: sectionModel.shownId
                onOpened: row => sectionModel.open(row)
                onCreateRequested: section.create()
            }
            detail: Item {
                EmptyHint {
                    objectName: "kbs-detail-hint"
                    anchors.fill: parent
                    visible: sectionModel.shownId === ""
                    text: "Create a knowledge base to see its tree."
                }
                // Keyed by the knowledge base: another one gets a fresh tree.
                Repeater {
                    model: sectionModel.shownId === "" ? [] : [sectionModel.shownId]

                    KbDetail {
                        required property string modelData

                        width: parent ? parent.width : 0
                        height: parent ? parent.height : 0
                        backend: section.backend
                        kbId: modelData
                        wide: true
                    }
                }
            }
        }
    }

    // Narrow: the list fills the section; entries open pages on top of it.
    StackView {
        id: narrowStack

        objectName: "kbs-stack"
        anchors.fill: parent
        visible: !section.wide && !sectionModel.loading && !sectionModel.failed
        initialItem: narrowList

        Connections {
            target: section
            // Pages pushed in the narrow layout have no place in the wide one.
            function onWideChanged() {
                if (section.wide)
                    narrowStack.pop(null, StackView.Immediate)
            }
        }
    }

    Component {
        id: narrowList

        KbListView {
            kbs: sectionModel.kbs
            highlightedId: ""
            onOpened: row => sectionModel.open(row)
            onCreateRequested: section.create()
        }
    }

    Component {
        id: kbPage

        PushedPage {
            id: page

            property string kbId

            objectName: "kb-page"

            KbDetail {
                anchors.fill: parent
                backend: section.backend
                kbId: page.kbId
                wide: false
                onNodePageRequested: node => page.StackView.view.push(nodePage, { title: node.label, node: node })
            }
        }
    }

    Component {
        id: nodePage

        PushedPage {
            id: page

            property var node

            objectName: "node-page"

            NodeView {
                anchors.fill: parent
                node: page.node
            }
        }
    }
}

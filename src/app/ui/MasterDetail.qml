import QtQuick
import Tomevane.Theme
import Tomevane.Ui

// The wide layout of a list screen: the master at `masterWidth`, a 1-pixel divider, the detail filling
// the rest. `MasterDetail { masterWidth: 340; master: ListView { … }; detail: DetailPane { … } }`
Item {
    id: root

    property Item master
    property Item detail
    property real masterWidth: 340

    onMasterChanged: {
        if (master) {
            master.parent = masterBox
            master.anchors.fill = masterBox
        }
    }
    onDetailChanged: {
        if (detail) {
            detail.parent = detailBox
            detail.anchors.fill = detailBox
        }
    }

    Item {
        id: masterBox

        width: root.masterWidth
        height: parent.height
    }

    Divider {
        id: divider

        vertical: true
        x: root.masterWidth
        width: 1
        height: parent.height
    }

    Item {
        id: detailBox

        x: root.masterWidth + 1
        width: Math.max(0, root.width - x)
        height: parent.height
    }
}

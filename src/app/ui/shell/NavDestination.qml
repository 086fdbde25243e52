import QtQuick
import QtQuick.Controls.Basic
import Tomevane.Theme
import Tomevane.Ui

// One destination of the navigation rail or bar: the icon in its indicator, the label below.
AbstractButton {
    id: control

    property string iconName
    property bool selected: false
    property bool boldOnlyWhenSelected: false
    property int indicatorWidth: 56

    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    implicitWidth: 80
    implicitHeight: 64
    Accessible.role: Accessible.PageTab
    Accessible.name: text
    Accessible.selected: selected

    contentItem: Item {
        Rectangle {
            id: indicator

            anchors.horizontalCenter: parent.horizontalCenter
            y: 4
            width: control.indicatorWidth
            height: 32
            radius: 16
            color: control.selected ? Theme.container : control.hovered ? Qt.rgba(0.035, 0.082, 0.173, 0.6) : "transparent"

            Icon {
                anchors.centerIn: parent
                symbol: control.iconName
                color: control.selected ? Theme.primary : Theme.textMuted
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: indicator.bottom
            anchors.topMargin: 4
            text: control.text
            color: control.selected ? Theme.primary : Theme.textSecondary
            font: Qt.font({ family: Theme.textFamily, pixelSize: 12,
                            weight: control.selected ? Font.DemiBold : (control.boldOnlyWhenSelected ? Font.Normal : Font.Medium) })
        }
    }

    background: Item {
        FocusRing {
            control: control
            cornerRadius: 12
        }
    }
}

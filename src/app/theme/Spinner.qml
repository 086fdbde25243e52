import QtQuick
import QtQuick.Controls.Basic

// The busy indicator in the accent colour.
BusyIndicator {
    palette.dark: Theme.primary
    Accessible.name: "Loading"
}

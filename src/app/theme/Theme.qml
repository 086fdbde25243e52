pragma Singleton
import QtQuick

// The program's one look: colour tokens, type scale, metrics and asset addresses. Every view takes its
// colours and fonts from here; no view writes a colour literal of its own.
QtObject {
    // Surfaces, lowest to highest.
    readonly property color surfaceLowest: "#010309"   // top bar, navigation, input fill, sign-in background
    readonly property color surface: "#040B1A"         // window background
    readonly property color container: "#09152C"       // cards, selected rows, navigation indicator
    readonly property color raised: "#102245"          // dialogs, menus, snacks, tooltips, chips, tracks
    readonly property color outline: "#193365"         // borders, dividers

    readonly property color primary: "#679CFF"         // accent: brand fill, selection, progress, focus
    readonly property color primaryHovered: "#90B7FF"
    readonly property color primaryPressed: "#B9D2FF"
    readonly property color inkOnPrimary: "#13161C"       // text and icons on the accent and on coral red

    readonly property color text: "#F8FAFE"
    readonly property color textSecondary: "#CDD1D9"
    readonly property color textMuted: "#9A9FA6"
    readonly property color controlOutline: "#82868E"  // outlined buttons, enabled inputs
    readonly property color error: "#FA6863"
    readonly property color avatarDisc: "#EEF4FE"

    // Status colours beyond the tokens (see Format.statusColor).
    readonly property color success: "#28BC5E"
    readonly property color warning: "#D38F00"

    // The brand fill of a filled button: the first matching state decides.
    function brandFill(enabled, pressed, hovered) {
        if (!enabled)
            return raised
        if (pressed)
            return primaryPressed
        if (hovered)
            return primaryHovered
        return primary
    }

    // Families. The fallbacks are registered as font substitutions at start-up.
    readonly property string textFamily: "Inter"
    readonly property string displayFamily: "Poppins"

    // The type scale: font, colour and line height (a multiple of the size; 0 keeps the font's own).
    component TextStyle: QtObject {
        property font font
        property color color
        property real lineHeight: 0
    }
    readonly property TextStyle displaySmall: TextStyle {
        font: Qt.font({ family: "Poppins", pixelSize: 40, weight: Font.Bold, letterSpacing: 0 })
        color: "#F8FAFE"; lineHeight: 1.25
    }
    readonly property TextStyle headlineMedium: TextStyle {
        font: Qt.font({ family: "Poppins", pixelSize: 28, weight: Font.Bold, letterSpacing: 0 })
        color: "#F8FAFE"; lineHeight: 1.25
    }
    readonly property TextStyle headlineSmall: TextStyle {
        font: Qt.font({ family: "Poppins", pixelSize: 20, weight: Font.DemiBold, letterSpacing: 0 })
        color: "#F8FAFE"; lineHeight: 1.25
    }
    readonly property TextStyle titleLarge: TextStyle {
        font: Qt.font({ family: "Poppins", pixelSize: 20, weight: Font.DemiBold, letterSpacing: 0 })
        color: "#F8FAFE"; lineHeight: 1.25
    }
    readonly property TextStyle titleMedium: TextStyle {
        font: Qt.font({ family: "Inter", pixelSize: 16, weight: Font.DemiBold })
        color: "#F8FAFE"; lineHeight: 1.3
    }
    readonly property TextStyle bodyLarge: TextStyle {
        font: Qt.font({ family: "Inter", pixelSize: 16, weight: Font.Normal })
        color: "#F8FAFE"; lineHeight: 1.5
    }
    readonly property TextStyle bodyMedium: TextStyle {
        font: Qt.font({ family: "Inter", pixelSize: 14, weight: Font.Normal })
        color: "#F8FAFE"; lineHeight: 1.45
    }
    readonly property TextStyle bodySmall: TextStyle {
        font: Qt.font({ family: "Inter", pixelSize: 12, weight: Font.Normal })
        color: "#CDD1D9"
    }
    readonly property TextStyle labelLarge: TextStyle {
        font: Qt.font({ family: "Inter", pixelSize: 14, weight: Font.DemiBold })
        color: "#F8FAFE"
    }
    readonly property TextStyle labelSmall: TextStyle {
        font: Qt.font({ family: "Inter", pixelSize: 12, weight: Font.Medium })
        color: "#F8FAFE"
    }

    // Metrics shared by the controls.
    readonly property int radius: 8
    readonly property int smallRadius: 4
    readonly property int controlHeight: 40
    readonly property int menuItemHeight: 48

    // Assets shipped in this module.
    function icon(name) {
        return "qrc:/Tomevane/Theme/assets/icons/" + name + ".svg"
    }
    readonly property url avatarImage: "qrc:/Tomevane/Theme/assets/brand/avatar.svg"
    readonly property url wordmarkImage: "qrc:/Tomevane/Theme/assets/brand/wordmark-dark.svg"
}

pragma Singleton
import QtQuick

// Font and colour roles shared by the screens. Sizes are in pixels, chosen so that
// Chinese text stays legible at 96 dpi.
QtObject {
    readonly property color background: "#f5f5f7"
    readonly property color primary: "#1d1d1f"
    readonly property color secondary: "#6e6e73"
    readonly property color red: "#d70015"
    readonly property color blue: "#0a5fd1"
    readonly property color separator: "#d8d8dc"
    readonly property color selection: "#dce8fb"

    readonly property int title2Size: 20
    readonly property int headlineSize: 15
    readonly property int bodySize: 14
    readonly property int captionSize: 12
    readonly property int caption2Size: 11
    readonly property int cipherSize: 10
    readonly property string monoFamily: "monospace"
    // Width of the labels in front of the editor's fields.
    readonly property int fieldLabelWidth: 64
}

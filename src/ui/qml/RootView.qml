import QtQuick
import QtQuick.Controls

// Shows exactly one screen, chosen from the view model's flags: settings, then the editor,
// then the unlock screen, else the record list. The panel keeps its size on every screen.
Rectangle {
    id: root
    objectName: "rootView"
    required property QtObject vm

    width: 660
    height: 560
    color: Theme.background

    readonly property string screen: vm.showingSettings ? "settings"
                                   : vm.showingEditor ? "editor"
                                   : vm.locked ? "unlock"
                                   : "main"

    Component {
        id: settingsScreen
        SettingsView { vm: root.vm }
    }
    Component {
        id: editorScreen
        RecordEditorView { vm: root.vm }
    }
    Component {
        id: unlockScreen
        UnlockView { vm: root.vm; width: root.width; height: root.height }
    }
    Component {
        id: mainScreen
        MainView { vm: root.vm; width: root.width; height: root.height }
    }

    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.centerIn: parent
        focus: true
        sourceComponent: root.screen === "settings" ? settingsScreen
                       : root.screen === "editor" ? editorScreen
                       : root.screen === "unlock" ? unlockScreen
                       : mainScreen
    }
}

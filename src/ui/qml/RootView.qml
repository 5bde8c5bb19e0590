import QtQuick
import QtQuick.Controls
import QtQuick.Window

// Shows exactly one screen, chosen from the view model's flags: settings, then the editor,
// then the unlock screen, else the record list. The panel keeps its size on every screen.
Rectangle {
    id: root
    objectName: "rootView"
    required property QtObject vm
    // Auto-lock minutes and start at login; absent where the program is not installed as such.
    property QtObject desktop: null

    width: 660
    height: 560
    color: Theme.background

    // Escape with nothing left to cancel: the panel goes away.
    signal hideRequested()

    readonly property string screen: vm.showingSettings ? "settings"
                                   : vm.showingEditor ? "editor"
                                   : vm.locked ? "unlock"
                                   : "main"

    Component {
        id: settingsScreen
        SettingsView { vm: root.vm; desktop: root.desktop }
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

    // Keys no field took: leaving a screen and the shortcuts that work on every screen.
    Keys.onPressed: event => {
        const ctrl = (event.modifiers & Qt.ControlModifier) !== 0
        if (event.key === Qt.Key_Escape) {
            if (vm.showingSettings)
                vm.showingSettings = false
            else if (vm.showingEditor)
                vm.cancelEditing()
            else if (!vm.locked && vm.search !== "")
                vm.search = ""
            else
                root.hideRequested()
        } else if (ctrl && event.key === Qt.Key_L && !vm.locked && !vm.busy) {
            vm.lock()
        } else if (ctrl && event.key === Qt.Key_N && root.screen === "main" && !vm.busy) {
            vm.newRecord()
        } else if (ctrl && event.key === Qt.Key_F && root.screen === "main") {
            mainLoader.item.focusSearch()
        } else {
            return
        }
        event.accepted = true
    }

    // Each screen puts the cursor in its first field when it appears.
    function focusScreen() {
        const shown = root.screen === "main" ? mainLoader.item : screenLoader.item
        if (shown)
            shown.forceActiveFocus()
    }
    // The main screen stays loaded under the editor and settings, so it appears without loading.
    onScreenChanged: Qt.callLater(root.focusScreen)
    // The window regains focus after being hidden: the screen's field takes it back.
    Connections {
        target: root.Window.window
        function onActiveChanged() {
            if (root.Window.window && root.Window.window.active)
                root.focusScreen()
        }
    }

    // The record list lives while the vault is open: editing or visiting the settings
    // leaves its scroll position and rows as they were.
    Loader {
        id: mainLoader
        objectName: "mainLoader"
        anchors.centerIn: parent
        active: !root.vm.locked
        visible: root.screen === "main"
        focus: root.screen === "main"
        onLoaded: root.focusScreen()
        sourceComponent: mainScreen
    }
    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.centerIn: parent
        active: root.screen !== "main"
        focus: root.screen !== "main"
        onLoaded: root.focusScreen()
        sourceComponent: root.screen === "settings" ? settingsScreen
                       : root.screen === "editor" ? editorScreen
                       : unlockScreen
    }
}

import QtQuick
import QtQuick.Window
import Kestrune.ViewModel
import Kestrune.Ui

// Shows exactly one screen, chosen from the view model's flags: settings, then the editor,
// then the unlock screen, else the record list. The panel keeps its size on every screen.
Rectangle {
    id: root
    objectName: "rootView"
    required property VaultViewModel vm
    // Auto-lock minutes and start at login; absent where the program is not installed as such.
    property DesktopSettings desktop: null

    width: 660
    height: 560
    color: Theme.background

    // Escape with nothing left to cancel: the panel goes away.
    signal hideRequested()

    readonly property string screen: vm.showingSettings ? "settings"
                                   : vm.showingEditor ? "editor"
                                   : vm.locked ? "unlock"
                                   : vm.history.showing ? "history"
                                   : "main"

    // The screens get the view model as they are made (each requires it); a screen already
    // shown is kept.
    function load(loader: Loader, file: string, properties) {
        if (!loader.item || !String(loader.source).endsWith("/" + file))
            loader.setSource(file, properties)
    }
    function loadScreens() {
        // The main screen is made while an unlock runs (hidden, a piece at a time between
        // frames), so that showing the list is not one long frame.
        if (root.vm.locked && !root.vm.unlocking)
            mainLoader.source = ""
        else
            load(mainLoader, "MainView.qml", {vm: root.vm, width: root.width, height: root.height})
        if (root.screen === "settings")
            load(screenLoader, "SettingsView.qml", {vm: root.vm, desktop: root.desktop})
        else if (root.screen === "editor")
            load(screenLoader, "RecordEditorView.qml", {vm: root.vm})
        else if (root.screen === "unlock")
            load(screenLoader, "UnlockView.qml", {vm: root.vm, width: root.width, height: root.height})
        else if (root.screen === "history")
            load(screenLoader, "HistoryView.qml", {vm: root.vm, width: root.width, height: root.height})
        else
            screenLoader.source = ""
    }
    Component.onCompleted: loadScreens()
    onScreenChanged: {
        loadScreens()
        root.focusScreen()
    }
    // Locking from the settings screen leaves the screen as it is but ends the list.
    readonly property bool unlocked: !vm.locked
    onUnlockedChanged: loadScreens()
    readonly property bool unlocking: vm.unlocking
    onUnlockingChanged: loadScreens()

    // Keys no field took: leaving a screen and the shortcuts that work on every screen.
    Keys.onPressed: event => {
        const ctrl = (event.modifiers & Qt.ControlModifier) !== 0
        if (event.key === Qt.Key_Escape) {
            if (vm.showingSettings)
                vm.cancelSettings()
            else if (vm.showingEditor)
                vm.cancelEditing()
            else if (root.screen === "history")
                vm.history.close()
            else if (!vm.locked && vm.search !== "")
                vm.search = ""
            else
                root.hideRequested()
        } else if (ctrl && event.key === Qt.Key_L && !vm.locked && !vm.busy) {
            vm.lock()
        } else if (ctrl && event.key === Qt.Key_N && root.screen === "main" && !vm.busy) {
            vm.newRecord()
        } else if (ctrl && event.key === Qt.Key_F && root.screen === "main") {
            (mainLoader.item as MainView).focusSearch()
        } else if (ctrl && event.key === Qt.Key_Z && root.screen === "main" && vm.canUndo) {
            vm.undoDelete()
        } else if (ctrl && event.key === Qt.Key_Q) {
            // The way the settings' "退出" goes: the program waits for a running write.
            Qt.quit()
        } else {
            return
        }
        event.accepted = true
    }

    // Each screen puts the cursor in its first field when it appears; the main screen's is
    // the search, wherever the keyboard was when the screen was left.
    function focusScreen() {
        if (root.screen === "main") {
            const main = mainLoader.item as MainView
            if (main)
                main.takeFocus()
        } else if (root.screen === "settings") {
            const settings = screenLoader.item as SettingsView
            if (settings)
                settings.takeFocus()
        } else {
            const shown = screenLoader.item as Item
            if (shown)
                shown.forceActiveFocus()
        }
    }
    // The window regains focus after being hidden: the screen's field takes it back.
    Connections {
        target: root.Window.window
        function onActiveChanged() {
            if (root.Window.window && root.Window.window.active)
                root.focusScreen()
        }
        // Shown again: some window systems keep it "active" while hidden.
        function onVisibleChanged() {
            if (root.Window.window && root.Window.window.visible)
                root.focusScreen()
        }
    }

    // The record list lives while the vault is open: editing or visiting the settings
    // leaves its scroll position and rows as they were.
    Loader {
        id: mainLoader
        objectName: "mainLoader"
        anchors.centerIn: parent
        visible: root.screen === "main"
        focus: root.screen === "main"
        // Made in pieces while the unlock runs; once open, what is left is made at once.
        asynchronous: root.vm.locked
        onLoaded: root.focusScreen()
    }
    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.centerIn: parent
        focus: root.screen !== "main"
        onLoaded: root.focusScreen()
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.Ui

// The settings of the installed program: auto-lock minutes, start at login, and the global
// shortcut that shows the panel.
ColumnLayout {
    id: row
    objectName: "desktopRow"
    required property DesktopSettings desktop
    spacing: 4

    RowLayout {
        Layout.fillWidth: true

        Label {
            text: "空闲自动锁定"
            font.pixelSize: Theme.bodySize
            color: Theme.primary
        }
        SpinBox {
            objectName: "autoLockMinutes"
            from: 0
            to: 1440
            editable: true
            value: row.desktop.autoLockMinutes
            onValueModified: row.desktop.autoLockMinutes = value
            font.pixelSize: Theme.bodySize
        }
        Label {
            text: "分钟（0 为不自动锁定）"
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }
        Item { Layout.fillWidth: true }
        CheckBox {
            objectName: "startAtLoginToggle"
            text: "登录时启动"
            checked: row.desktop.startAtLogin
            onToggled: row.desktop.startAtLogin = checked
            font.pixelSize: Theme.bodySize
        }
    }

    RowLayout {
        Layout.fillWidth: true

        CheckBox {
            objectName: "showShortcutToggle"
            text: "用快捷键显示面板"
            checked: row.desktop.showShortcutOn
            onToggled: row.desktop.showShortcutOn = checked
            font.pixelSize: Theme.bodySize
        }
        // Shows the keys; clicked, the next key press with Ctrl, Alt or Super becomes them.
        PlainButton {
            id: keysButton
            objectName: "showShortcutKeys"
            property bool recording: false
            text: recording ? "请按下快捷键…" : row.desktop.showShortcut
            highlighted: recording
            onClicked: {
                recording = !recording
                if (recording)
                    forceActiveFocus()
            }
            onActiveFocusChanged: {
                if (!activeFocus)
                    recording = false
            }
            Keys.onPressed: event => {
                if (!recording)
                    return
                // Every key is the recorder's while it listens: none reaches the screen.
                event.accepted = true
                if (event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier) {
                    recording = false
                    return
                }
                const keys = row.desktop.shortcutFor(event.key, event.modifiers)
                if (keys !== "") {
                    row.desktop.showShortcut = keys
                    recording = false
                }
            }
        }
        // Beside the keys, so that the screen grows by no line: while listening, what a key
        // press needs; otherwise why the shortcut does not work.
        Label {
            objectName: "showShortcutProblem"
            Layout.fillWidth: true
            visible: text !== ""
            text: keysButton.recording ? "按下要用的组合键，须带 Ctrl、Alt 或 Super；Esc 取消。"
                                       : row.desktop.showShortcutOn ? row.desktop.showShortcutProblem : ""
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }
    }
}

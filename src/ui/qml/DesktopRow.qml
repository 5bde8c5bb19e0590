import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.Ui

// The settings of the installed program: auto-lock minutes and start at login.
RowLayout {
    id: row
    objectName: "desktopRow"
    required property DesktopSettings desktop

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

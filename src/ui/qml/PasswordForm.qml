import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.ViewModel
import Kestrune.Ui

// "修改主密码" on the settings screen, while the vault is open: the current password, the
// new one twice with a line on its strength. Return in any field submits.
ColumnLayout {
    id: form
    objectName: "passwordForm"
    required property VaultViewModel vm
    signal closeRequested()

    spacing: 10

    function submit() {
        if (!vm.changingPassword)
            vm.changePassword(currentField.text, nextField.text, againField.text)
    }
    function takeFocus() {
        currentField.forceActiveFocus()
    }
    // Made: the fields are emptied, the message says so.
    Connections {
        target: form.vm
        function onPasswordStateChanged() {
            if (!form.vm.changingPassword && form.vm.passwordMessage === "主密码已修改") {
                currentField.clear()
                nextField.clear()
                againField.clear()
            }
        }
    }

    Label {
        objectName: "passwordHeading"
        text: "修改主密码"
        font.pixelSize: Theme.headlineSize
        font.weight: Font.DemiBold
        color: Theme.primary
    }
    Label {
        objectName: "passwordNotice"
        Layout.fillWidth: true
        text: "本机未同步的更改先合并上传，再用新主密码重新加密；远端确认后本机才改用新主密码。其他设备下次同步时会要求输入新主密码。"
        wrapMode: Text.Wrap
        font.pixelSize: Theme.captionSize
        color: Theme.secondary
    }
    TextField {
        id: currentField
        objectName: "currentPasswordField"
        Layout.fillWidth: true
        placeholderText: "当前主密码"
        echoMode: TextInput.Password
        font.pixelSize: Theme.bodySize
        enabled: !form.vm.changingPassword
        Keys.onReturnPressed: form.submit()
        Keys.onEnterPressed: form.submit()
    }
    TextField {
        id: nextField
        objectName: "newPasswordField"
        Layout.fillWidth: true
        placeholderText: "新主密码"
        echoMode: TextInput.Password
        font.pixelSize: Theme.bodySize
        enabled: !form.vm.changingPassword
        Keys.onReturnPressed: form.submit()
        Keys.onEnterPressed: form.submit()
    }
    Label {
        objectName: "passwordStrength"
        Layout.fillWidth: true
        visible: text !== ""
        text: form.vm.passwordStrength(nextField.text)
        wrapMode: Text.Wrap
        font.pixelSize: Theme.captionSize
        color: Theme.secondary
    }
    TextField {
        id: againField
        objectName: "againPasswordField"
        Layout.fillWidth: true
        placeholderText: "再次输入新主密码"
        echoMode: TextInput.Password
        font.pixelSize: Theme.bodySize
        enabled: !form.vm.changingPassword
        Keys.onReturnPressed: form.submit()
        Keys.onEnterPressed: form.submit()
    }
    Label {
        objectName: "passwordMessage"
        Layout.fillWidth: true
        visible: text !== ""
        text: form.vm.changingPassword ? "正在修改主密码…" : form.vm.passwordMessage
        wrapMode: Text.Wrap
        font.pixelSize: Theme.captionSize
        color: Theme.secondary
    }
    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        PlainButton {
            objectName: "passwordBackButton"
            text: "返回"
            enabled: !form.vm.changingPassword
            onClicked: form.closeRequested()
        }
        ProminentButton {
            objectName: "passwordSubmitButton"
            text: "修改主密码"
            enabled: !form.vm.changingPassword
            onClicked: form.submit()
        }
    }
}

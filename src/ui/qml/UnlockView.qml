import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.ViewModel

// Master password entry: unlock an existing vault, or create a new one.
FocusScope {
    id: view
    objectName: "unlockView"
    required property VaultViewModel vm

    function submit() {
        if (!vm.busy)
            vm.unlock()
    }
    Keys.onReturnPressed: submit()
    Keys.onEnterPressed: submit()

    // A refused password is selected, so typing replaces it.
    Connections {
        target: view.vm
        function onBusyChanged() {
            if (!view.vm.busy && view.vm.locked && view.vm.errorMessage !== "") {
                passwordField.forceActiveFocus()
                passwordField.selectAll()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Label {
            objectName: "unlockHeading"
            text: view.vm.isNew ? "创建芸笥" : "解锁芸笥"
            font.pixelSize: Theme.title2Size
            font.weight: Font.DemiBold
            color: Theme.primary
        }

        Label {
            objectName: "unlockNotice"
            text: "主密码只在本机参与派生，不会上传或保存。"
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }

        TextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            focus: true
            placeholderText: "主密码"
            echoMode: TextInput.Password
            font.pixelSize: Theme.bodySize
            text: view.vm.password
            onTextEdited: view.vm.password = text
        }

        TextField {
            objectName: "confirmField"
            Layout.fillWidth: true
            visible: view.vm.isNew
            placeholderText: "确认主密码"
            echoMode: TextInput.Password
            font.pixelSize: Theme.bodySize
            text: view.vm.confirm
            onTextEdited: view.vm.confirm = text
        }

        RowLayout {
            objectName: "unlockButtons"
            Layout.fillWidth: true

            ProminentButton {
                objectName: "unlockButton"
                text: view.vm.isNew ? "创建并解锁" : "解锁"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.unlock()
            }
            BusyIndicator {
                objectName: "unlockBusy"
                visible: view.vm.busy
                running: view.vm.busy
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
            PlainButton {
                objectName: "quickUnlockButton"
                text: Qt.platform.os === "osx" ? "Touch ID 解锁" : "系统验证解锁"
                visible: view.vm.quickUnlockOffered
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.unlockWithTouchID()
            }
            PlainButton {
                objectName: "storageSettingsButton"
                text: "存储设置"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.showingSettings = true
            }
            Item { Layout.fillWidth: true }
        }

        Label {
            objectName: "unlockError"
            Layout.fillWidth: true
            visible: view.vm.errorMessage !== ""
            text: view.vm.errorMessage
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            // A message that says what to do next is no failure.
            color: view.vm.errorIsNotice ? Theme.secondary : Theme.red
        }

        // The provider could not be read: open the local copy, or read again.
        RowLayout {
            objectName: "readFailedRow"
            Layout.fillWidth: true
            visible: view.vm.readFailed

            Label {
                objectName: "readFailedText"
                Layout.fillWidth: true
                text: view.vm.canUnlock ? "离线：可解锁本机保存的加密副本" : "无法读取远端密文，请检查网络后重试"
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.secondary
            }
            PlainButton {
                objectName: "readRetryButton"
                text: "重试"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.retryRead()
            }
        }

        Item {
            Layout.fillHeight: true
            Layout.fillWidth: true
        }

        RowLayout {
            objectName: "unlockFootnote"
            spacing: 16

            SymbolLabel {
                objectName: "footnoteKdf"
                source: "icons/key.fill.svg"
                text: "PBKDF2 60万次"
            }
            SymbolLabel {
                objectName: "footnoteCipher"
                source: "icons/lock.fill.svg"
                text: "AES-256-GCM"
            }
        }
    }
}

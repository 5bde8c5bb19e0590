import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.ViewModel

// Edits the view model's editingRecord in place; "保存" stamps and stores it.
FocusScope {
    id: view
    objectName: "recordEditorView"
    required property VaultViewModel vm

    readonly property var rec: vm.editingRecord
    readonly property bool present: vm.hasEditingRecord

    width: 480
    implicitWidth: 480
    implicitHeight: column.implicitHeight + 40
    height: implicitHeight

    // Whether the secret is shown in clear; a generated password is shown at once.
    property bool secretShown: false

    function submit() {
        if (!vm.busy)
            vm.saveEditing()
    }
    Keys.onReturnPressed: submit()
    Keys.onEnterPressed: submit()

    function field(name) {
        const v = rec[name]
        return v === undefined ? "" : v
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Label {
            objectName: "editorHeading"
            text: view.vm.editingIsNew ? "新增记录" : "编辑记录"
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.primary
        }

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "titleFieldLabel"
                text: "标题"
                Layout.preferredWidth: Theme.fieldLabelWidth
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
            TextField {
                objectName: "titleField"
                Layout.fillWidth: true
                focus: true
                placeholderText: "标题"
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("title")
                onTextEdited: view.vm.setEditingField("title", text)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "categoryFieldLabel"
                text: "分类"
                Layout.preferredWidth: Theme.fieldLabelWidth
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
            TextField {
                objectName: "categoryField"
                Layout.fillWidth: true
                placeholderText: "分类"
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("category")
                onTextEdited: view.vm.setEditingField("category", text)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "usernameFieldLabel"
                text: "账号"
                Layout.preferredWidth: Theme.fieldLabelWidth
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
            TextField {
                objectName: "usernameField"
                Layout.fillWidth: true
                placeholderText: "账号"
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("username")
                onTextEdited: view.vm.setEditingField("username", text)
            }
        }
        RowLayout {
            objectName: "secretRow"
            Layout.fillWidth: true

            Label {
                objectName: "secretFieldLabel"
                text: "密码"
                Layout.preferredWidth: Theme.fieldLabelWidth
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
            TextField {
                objectName: "secretField"
                Layout.fillWidth: true
                placeholderText: "密码 / 密钥"
                echoMode: view.secretShown ? TextInput.Normal : TextInput.Password
                font.family: Theme.monoFamily
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("secret")
                onTextEdited: view.vm.setEditingField("secret", text)
            }
            PlainButton {
                objectName: "showSecretButton"
                // Not a field of its own: Tab goes from the secret to the address.
                focusPolicy: Qt.NoFocus
                text: view.secretShown ? "隐藏" : "显示"
                font.pixelSize: Theme.bodySize
                onClicked: view.secretShown = !view.secretShown
            }
            PlainButton {
                objectName: "generateButton"
                // Not a field of its own: Tab goes from the secret to the address.
                focusPolicy: Qt.NoFocus
                text: "生成"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: {
                    view.vm.generateIntoEditing()
                    if (view.present)
                        view.secretShown = true
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "urlFieldLabel"
                text: "网址"
                Layout.preferredWidth: Theme.fieldLabelWidth
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
            TextField {
                objectName: "urlField"
                Layout.fillWidth: true
                placeholderText: "网址"
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("url")
                onTextEdited: view.vm.setEditingField("url", text)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "notesFieldLabel"
                text: "备注"
                Layout.preferredWidth: Theme.fieldLabelWidth
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
            TextField {
                objectName: "notesField"
                Layout.fillWidth: true
                placeholderText: "备注"
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("notes")
                onTextEdited: view.vm.setEditingField("notes", text)
            }
        }

        // The one-time code: an otpauth:// address or a bare Base32 key, typed or read from
        // a QR code image; a key that cannot be read is said below and nothing is saved.
        RowLayout {
            objectName: "otpRow"
            Layout.fillWidth: true
            Label {
                objectName: "otpFieldLabel"
                text: "两步验证"
                Layout.preferredWidth: Theme.fieldLabelWidth
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
            TextField {
                objectName: "otpField"
                Layout.fillWidth: true
                placeholderText: "otpauth:// 地址或 Base32 密钥"
                echoMode: view.secretShown ? TextInput.Normal : TextInput.Password
                font.family: Theme.monoFamily
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("otp")
                onTextEdited: view.vm.setEditingField("otp", text)
            }
            PlainButton {
                objectName: "readQrButton"
                // Not a field of its own: Tab goes on to the buttons.
                focusPolicy: Qt.NoFocus
                text: view.vm.readingQr ? "读取中…" : "读取二维码"
                enabled: view.present && !view.vm.busy && !view.vm.readingQr
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.readOtpQr()
            }
        }
        Label {
            objectName: "otpError"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.fieldLabelWidth + 5
            visible: view.vm.otpError !== ""
            text: view.vm.otpError
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.red
        }

        RowLayout {
            objectName: "editorButtons"
            Layout.fillWidth: true

            PlainButton {
                objectName: "editorCancelButton"
                text: "取消"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.showingEditor = false
            }
            Item { Layout.fillWidth: true }
            ProminentButton {
                objectName: "editorSaveButton"
                text: "保存"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.saveEditing()
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Edits the view model's editingRecord in place; "保存" stamps and stores it.
FocusScope {
    id: view
    objectName: "recordEditorView"
    required property QtObject vm

    readonly property var rec: vm.editingRecord
    readonly property bool present: vm.hasEditingRecord

    width: 480
    implicitWidth: 480
    implicitHeight: column.implicitHeight + 40
    height: implicitHeight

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
            text: "编辑记录"
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.primary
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
        TextField {
            objectName: "categoryField"
            Layout.fillWidth: true
            placeholderText: "分类"
            readOnly: !view.present
            font.pixelSize: Theme.bodySize
            text: view.field("category")
            onTextEdited: view.vm.setEditingField("category", text)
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
        RowLayout {
            objectName: "secretRow"
            Layout.fillWidth: true

            TextField {
                objectName: "secretField"
                Layout.fillWidth: true
                placeholderText: "密码 / 密钥"
                readOnly: !view.present
                font.pixelSize: Theme.bodySize
                text: view.field("secret")
                onTextEdited: view.vm.setEditingField("secret", text)
            }
            PlainButton {
                objectName: "generateButton"
                text: "生成"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.generateIntoEditing()
            }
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
        TextField {
            objectName: "notesField"
            Layout.fillWidth: true
            placeholderText: "备注"
            readOnly: !view.present
            font.pixelSize: Theme.bodySize
            text: view.field("notes")
            onTextEdited: view.vm.setEditingField("notes", text)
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

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The unlocked vault: searchable record list, record actions, lock, backup and cipher view.
FocusScope {
    id: view
    objectName: "mainView"
    required property QtObject vm

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            objectName: "toolbarRow"
            Layout.fillWidth: true

            TextField {
                objectName: "searchField"
                Layout.preferredWidth: 180
                focus: true
                placeholderText: "搜索"
                font.pixelSize: Theme.bodySize
                text: view.vm.search
                onTextEdited: view.vm.search = text
            }
            PlainButton {
                objectName: "addButton"
                text: "新增"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.newRecord()
            }
            PlainButton {
                objectName: "settingsButton"
                text: "设置"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.showingSettings = true
            }
            PlainButton {
                objectName: "lockButton"
                text: "锁定"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.lock()
            }
            Item { Layout.fillWidth: true }
        }

        RowLayout {
            objectName: "statusRow"
            Layout.fillWidth: true

            Label {
                objectName: "statusText"
                Layout.fillWidth: true
                text: view.vm.status
                elide: Text.ElideRight
                font.pixelSize: Theme.captionSize
                color: Theme.secondary
            }
            PlainButton {
                objectName: "exportButton"
                text: "导出"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.exportBackup()
            }
            PlainButton {
                objectName: "importButton"
                text: "导入"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.importBackup()
            }
            PlainButton {
                objectName: "cipherButton"
                text: view.vm.showingCipher ? "隐藏密文" : "查看密文"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.showingCipher = !view.vm.showingCipher
            }
        }

        // Where the changes stand against the provider; "已复制密码" never hides it.
        RowLayout {
            objectName: "syncRow"
            Layout.fillWidth: true
            visible: view.vm.syncMessage !== "" || view.vm.canUndo

            Label {
                objectName: "syncText"
                Layout.fillWidth: true
                text: view.vm.canUndo ? view.vm.undoText : view.vm.syncMessage
                elide: Text.ElideRight
                font.pixelSize: Theme.captionSize
                color: !view.vm.canUndo && (view.vm.syncState === "failed" || view.vm.syncState === "offline")
                       ? Theme.red : Theme.secondary
            }
            PlainButton {
                objectName: "undoButton"
                visible: view.vm.canUndo
                text: "撤销"
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.undoDelete()
            }
            PlainButton {
                objectName: "retryButton"
                visible: !view.vm.canUndo && (view.vm.syncState === "failed" || view.vm.syncState === "offline")
                text: "重试"
                enabled: !view.vm.syncing
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.retrySync()
            }
        }

        // An import replaces the vault only after a yes.
        RowLayout {
            objectName: "importConfirmRow"
            Layout.fillWidth: true
            visible: view.vm.importPending

            Label {
                objectName: "importQuestion"
                Layout.fillWidth: true
                text: view.vm.importQuestion
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.primary
            }
            PlainButton {
                objectName: "importCancelButton"
                text: "取消"
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.cancelImport()
            }
            PlainButton {
                objectName: "importConfirmButton"
                text: "导入"
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.confirmImport()
            }
        }

        // At most 100 high; a long envelope scrolls inside and can be selected and copied.
        Rectangle {
            id: cipherView
            objectName: "cipherView"
            visible: view.vm.showingCipher
            Layout.fillWidth: true
            Layout.preferredHeight: 100
            color: "#ffffff"
            border.color: Theme.separator

            // The envelope is laid out only while shown: a large vault's text costs
            // seconds of layout and megabytes even in a hidden item.
            Loader {
                objectName: "cipherLoader"
                anchors.fill: parent
                active: view.vm.showingCipher
                sourceComponent: Component {
                    Flickable {
                        id: cipherFlick
                        anchors.fill: parent
                        anchors.margins: 1
                        clip: true
                        contentWidth: width
                        contentHeight: cipherText.implicitHeight
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {
                            objectName: "cipherScrollBar"
                            policy: ScrollBar.AlwaysOn
                        }

                        TextEdit {
                            id: cipherText
                            objectName: "cipherText"
                            width: cipherFlick.width - 12
                            leftPadding: 6
                            rightPadding: 4
                            topPadding: 4
                            bottomPadding: 4
                            readOnly: true
                            selectByMouse: true
                            selectByKeyboard: true
                            persistentSelection: true
                            wrapMode: TextEdit.WrapAnywhere
                            font.family: Theme.monoFamily
                            font.pixelSize: Theme.cipherSize
                            color: Theme.primary
                            selectionColor: "#b3d1f7"
                            selectedTextColor: Theme.primary
                            text: view.vm.hasEnvelope ? view.vm.envelope : "尚未生成密文"
                        }
                    }
                }
            }
        }

        ListView {
            id: recordList
            objectName: "recordList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: view.vm.filteredRecords
            ScrollBar.vertical: ScrollBar { }

            delegate: RecordRow {
                width: recordList.width
                vm: view.vm
            }
        }
    }
}

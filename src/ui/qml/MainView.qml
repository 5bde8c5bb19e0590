import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.ViewModel

// The unlocked vault: searchable record list, record actions, lock, backup and cipher view.
FocusScope {
    id: view
    objectName: "mainView"
    required property VaultViewModel vm

    function focusSearch() {
        searchField.forceActiveFocus()
        searchField.selectAll()
    }
    // Back on this screen (after the editor, the settings, a hide): typing goes to the search.
    function takeFocus() {
        searchField.forceActiveFocus()
    }
    readonly property bool syncTrouble: vm.syncState === "failed" || vm.syncState === "offline"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            objectName: "toolbarRow"
            Layout.fillWidth: true

            TextField {
                id: searchField
                objectName: "searchField"
                Layout.preferredWidth: 180
                focus: true
                // Ctrl+Z takes back the search's own typing first, then the last delete.
                Keys.onPressed: event => {
                    if (event.matches(StandardKey.Undo) && !searchField.canUndo && view.vm.canUndo) {
                        view.vm.undoDelete()
                        event.accepted = true
                    }
                }
                // Down leaves the search for the list.
                Keys.onDownPressed: {
                    if (recordList.count > 0) {
                        if (recordList.currentIndex < 0)
                            recordList.currentIndex = 0
                        recordList.forceActiveFocus()
                    }
                }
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
                objectName: "historyButton"
                text: "历史版本"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.history.open()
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

            // The one line for the sync and the last operation; a failed sync is red and
            // offers "重试".
            Label {
                objectName: "statusText"
                Layout.fillWidth: true
                text: view.vm.status
                elide: Text.ElideRight
                font.pixelSize: Theme.captionSize
                color: view.syncTrouble && view.vm.status === view.vm.syncMessage ? Theme.red : Theme.secondary
            }
            PlainButton {
                objectName: "retryButton"
                visible: view.syncTrouble
                text: "重试"
                enabled: !view.vm.syncing
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.retrySync()
            }
            // "导出": the sealed backup, or the records in clear for another password manager.
            PlainButton {
                id: exportButton
                objectName: "exportButton"
                text: "导出"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: exportMenu.popup(exportButton, 0, exportButton.height)
                Menu {
                    id: exportMenu
                    objectName: "exportMenu"
                    MenuItem {
                        objectName: "exportBackupItem"
                        text: "导出加密备份…"
                        onTriggered: view.vm.exportBackup()
                    }
                    MenuItem {
                        objectName: "exportXmlItem"
                        text: "导出为 KeePass XML（不加密）…"
                        onTriggered: view.vm.beginPlainExport("keepass-xml")
                    }
                    MenuItem {
                        objectName: "exportCsvItem"
                        text: "导出为 CSV（不加密）…"
                        onTriggered: view.vm.beginPlainExport("csv")
                    }
                }
            }
            // "导入": our own backup (as before), or another program's export.
            PlainButton {
                id: importButton
                objectName: "importButton"
                text: "导入"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: importMenu.popup(importButton, 0, importButton.height)
                Menu {
                    id: importMenu
                    objectName: "importMenu"
                    MenuItem {
                        objectName: "importBackupItem"
                        text: "从备份导入…"
                        onTriggered: view.vm.importBackup()
                    }
                    MenuItem {
                        objectName: "importOtherItem"
                        text: "从其他密码管理器导入…"
                        onTriggered: view.vm.importFromOther()
                    }
                }
            }
            PlainButton {
                objectName: "cipherButton"
                text: view.vm.showingCipher ? "隐藏密文" : "查看密文"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.showingCipher = !view.vm.showingCipher
            }
        }

        // Results of export and import: normal colour for success, red for a failure.
        Label {
            objectName: "mainMessage"
            Layout.fillWidth: true
            visible: view.vm.notice !== ""
            text: view.vm.notice
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: view.vm.noticeIsError ? Theme.red : Theme.secondary
        }

        // The master password was changed on another machine, or changes of this machine
        // wait sealed with the former one: the password asked for here.
        ColumnLayout {
            id: passwordAsk
            objectName: "passwordAskRow"
            Layout.fillWidth: true
            visible: view.vm.passwordChangedElsewhere || view.vm.hasUnmerged
            readonly property bool wantsNew: view.vm.passwordChangedElsewhere

            Label {
                objectName: "passwordAskText"
                Layout.fillWidth: true
                text: passwordAsk.wantsNew ? "主密码已在其他设备上修改，请输入新的主密码"
                                      : "本机有未同步的更改，请输入原主密码以合并（未合并前保存在本地历史中，不会丢失）"
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.red
            }
            RowLayout {
                Layout.fillWidth: true
                TextField {
                    id: askField
                    objectName: "passwordAskField"
                    Layout.fillWidth: true
                    placeholderText: passwordAsk.wantsNew ? "新主密码" : "原主密码"
                    echoMode: TextInput.Password
                    font.pixelSize: Theme.bodySize
                    enabled: !view.vm.busy
                    function send() {
                        if (passwordAsk.wantsNew)
                            view.vm.adoptNewPassword(text)
                        else
                            view.vm.mergeFormerPassword(text)
                        clear()
                    }
                    Keys.onReturnPressed: send()
                    Keys.onEnterPressed: send()
                }
                PlainButton {
                    objectName: "passwordAskButton"
                    text: passwordAsk.wantsNew ? "解锁" : "合并"
                    enabled: !view.vm.busy
                    font.pixelSize: Theme.bodySize
                    onClicked: askField.send()
                }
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

        // An import from another program: what it would do, before anything changes.
        Rectangle {
            objectName: "importPreview"
            Layout.fillWidth: true
            visible: view.vm.importPreviewPending
            implicitHeight: previewColumn.implicitHeight + 16
            color: "#ffffff"
            border.color: Theme.separator
            radius: 4

            ColumnLayout {
                id: previewColumn
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6

                Label {
                    objectName: "importPreviewText"
                    Layout.fillWidth: true
                    text: view.vm.importPreviewText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize
                    color: Theme.primary
                }
                CheckBox {
                    objectName: "importUpdateMatches"
                    visible: view.vm.importPreviewMatches > 0
                    text: "更新库中相同的记录（" + view.vm.importPreviewMatches + " 条）"
                    font.pixelSize: Theme.captionSize
                    checked: view.vm.importUpdateMatches
                    onToggled: view.vm.importUpdateMatches = checked
                }
                RowLayout {
                    Layout.fillWidth: true
                    Item { Layout.fillWidth: true }
                    PlainButton {
                        objectName: "importPreviewCancel"
                        text: "取消"
                        font.pixelSize: Theme.bodySize
                        onClicked: view.vm.cancelOtherImport()
                    }
                    PlainButton {
                        objectName: "importPreviewConfirm"
                        text: "导入"
                        enabled: view.vm.importPreviewAdded > 0
                                 || (view.vm.importUpdateMatches && view.vm.importPreviewMatches > 0)
                        font.pixelSize: Theme.bodySize
                        onClicked: view.vm.confirmOtherImport()
                    }
                }
            }
        }

        // A plain export asks for the master password and a yes: the file is not encrypted.
        RowLayout {
            objectName: "plainExportRow"
            Layout.fillWidth: true
            visible: view.vm.plainExportPending

            Label {
                objectName: "plainExportWarning"
                text: "导出的文件不加密"
                font.pixelSize: Theme.captionSize
                color: Theme.red
            }
            TextField {
                id: exportPassword
                objectName: "plainExportPassword"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: "主密码"
                font.pixelSize: Theme.bodySize
                onAccepted: exportConfirm.clicked()
            }
            PlainButton {
                objectName: "plainExportCancel"
                text: "取消"
                font.pixelSize: Theme.bodySize
                onClicked: {
                    exportPassword.text = ""
                    view.vm.cancelPlainExport()
                }
            }
            PlainButton {
                id: exportConfirm
                objectName: "plainExportConfirm"
                text: "导出"
                enabled: exportPassword.text !== ""
                font.pixelSize: Theme.bodySize
                onClicked: {
                    const typed = exportPassword.text
                    exportPassword.text = ""
                    view.vm.confirmPlainExport(typed)
                }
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
                id: cipherLoader
                objectName: "cipherLoader"
                anchors.fill: parent
                active: view.vm.showingCipher
                source: "CipherView.qml"
            }
            Binding {
                target: cipherLoader.item
                property: "text"
                value: view.vm.hasEnvelope ? view.vm.envelope : "尚未生成密文"
                when: cipherLoader.status === Loader.Ready
            }
        }

        RecordList {
            id: recordList
            objectName: "recordList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            vm: view.vm
            ScrollBar.vertical: ScrollBar { }
            // Rows exist only for what is in sight and about one row beyond each edge; rows
            // scrolled out are handed the next record instead of being built anew.
            reuseItems: true
            cacheBuffer: 80
            keyNavigationEnabled: true
            currentIndex: -1
            highlightMoveDuration: 0
            // The selection shows only while the keyboard is in the list.
            highlight: Rectangle { color: Theme.selection; radius: 4 }
            Binding {
                target: recordList.highlightItem
                property: "visible"
                value: recordList.activeFocus
                when: recordList.highlightItem !== null
            }

            // Ctrl+C copies the selected row's secret, Ctrl+T its one-time code, Ctrl+B its account; Space or Ctrl+R
            // shows it, Ctrl+E or Return edits, Delete deletes it (as its button does, with
            // the same guard and "撤销"); Up from the first row goes back to the search.
            Keys.onPressed: event => {
                const rec = currentItem as RecordRow
                const ctrl = (event.modifiers & Qt.ControlModifier) !== 0
                if (rec && ((!ctrl && event.key === Qt.Key_Space) || (ctrl && event.key === Qt.Key_R))) {
                    view.vm.toggleReveal(rec.recordId)
                    event.accepted = true
                } else if (rec && ctrl && event.key === Qt.Key_E) {
                    view.vm.editRecord(rec.recordId)
                    event.accepted = true
                } else if (rec && event.key === Qt.Key_Delete && !view.vm.busy) {
                    view.vm.deleteRecord(rec.recordId)
                    event.accepted = true
                } else if (rec && (event.modifiers & Qt.ControlModifier) && event.key === Qt.Key_C) {
                    view.vm.copySecretOf(rec.recordId)
                    event.accepted = true
                } else if (rec && ctrl && event.key === Qt.Key_T) {
                    view.vm.copyOtpOf(rec.recordId)
                    event.accepted = true
                } else if (rec && (event.modifiers & Qt.ControlModifier) && event.key === Qt.Key_B) {
                    view.vm.copyAccount(rec.username)
                    event.accepted = true
                } else if (rec && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                    view.vm.editRecord(rec.recordId)
                    event.accepted = true
                } else if (event.key === Qt.Key_Up && currentIndex <= 0) {
                    view.focusSearch()
                    event.accepted = true
                }
            }

            delegate: RecordRow { }

            // A saved record that moved out of sight (a new stamp sorts it first) is brought back.
            Connections {
                target: view.vm
                function onSavedRecordMoved(row: int) {
                    recordList.positionViewAtIndex(row, ListView.Contain)
                }
            }

            Label {
                objectName: "emptyListText"
                anchors.centerIn: parent
                visible: recordList.count === 0
                text: view.vm.search !== "" ? "没有匹配“" + view.vm.search + "”的记录" : "还没有记录，按 Ctrl+N 新增"
                font.pixelSize: Theme.bodySize
                color: Theme.secondary
            }
        }
    }

    // "撤销" after a delete floats over the foot of the list: the rows stay where they were
    // under the pointer.
    Rectangle {
        id: undoBar
        objectName: "undoBar"
        visible: view.vm.canUndo
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        height: undoRow.implicitHeight + 8
        radius: 6
        color: Theme.primary
        opacity: 0.94

        RowLayout {
            id: undoRow
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 6

            Label {
                objectName: "undoText"
                Layout.fillWidth: true
                text: view.vm.undoText
                elide: Text.ElideRight
                font.pixelSize: Theme.captionSize
                color: "#ffffff"
            }
            PlainButton {
                objectName: "undoButton"
                text: "撤销"
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.undoDelete()
            }
        }
    }
}

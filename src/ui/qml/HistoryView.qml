import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.ViewModel
import Kestrune.Ui

// The vault's earlier versions ("历史版本") and the records deleted lately ("最近删除").
// A restore is asked first and can be taken back with "撤销".
FocusScope {
    id: view
    objectName: "historyView"
    required property VaultViewModel vm
    readonly property HistoryModel history: vm.history

    width: 660
    height: 560

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            PlainButton {
                objectName: "historyTab"
                text: "历史版本"
                font.pixelSize: Theme.bodySize
                font.bold: view.history.tab === "history"
                onClicked: view.history.tab = "history"
            }
            PlainButton {
                objectName: "trashTab"
                text: "最近删除"
                font.pixelSize: Theme.bodySize
                font.bold: view.history.tab === "trash"
                onClicked: view.history.tab = "trash"
            }
            Item { Layout.fillWidth: true }
            BusyIndicator {
                running: view.history.loading
                visible: running
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            PlainButton {
                objectName: "historyCloseButton"
                text: "返回"
                font.pixelSize: Theme.bodySize
                onClicked: view.history.close()
            }
        }

        Label {
            objectName: "historyNote"
            Layout.fillWidth: true
            visible: text !== ""
            text: view.history.note === "" ? "" : view.history.note + "；下面只有本机保留的版本"
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }

        RowLayout {
            objectName: "historyMessageRow"
            Layout.fillWidth: true
            visible: view.history.message !== "" || view.history.canUndo
            Label {
                objectName: "historyMessage"
                Layout.fillWidth: true
                text: view.history.message
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.primary
            }
            PlainButton {
                objectName: "historyUndoButton"
                visible: view.history.canUndo
                text: "撤销"
                font.pixelSize: Theme.bodySize
                onClicked: view.history.undoRestore()
            }
        }

        // A restore changes the records only after a yes.
        RowLayout {
            objectName: "restoreConfirmRow"
            Layout.fillWidth: true
            visible: view.history.restorePending
            Label {
                Layout.fillWidth: true
                text: view.history.restoreQuestion
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.primary
            }
            PlainButton {
                objectName: "restoreCancelButton"
                text: "取消"
                font.pixelSize: Theme.bodySize
                onClicked: view.history.cancelRestore()
            }
            PlainButton {
                objectName: "restoreConfirmButton"
                text: "恢复"
                font.pixelSize: Theme.bodySize
                onClicked: view.history.confirmRestore()
            }
        }

        ListView {
            id: versions
            objectName: "versionList"
            visible: view.history.tab === "history"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            model: view.history.entries
            ScrollBar.vertical: ScrollBar { }
            // Delegates reach the model through their list.
            readonly property HistoryModel history: view.history
            delegate: Rectangle {
                id: row
                required property var modelData
                readonly property var list: ListView.view
                width: row.list.width - 12
                height: rowColumn.implicitHeight + 12
                color: "#ffffff"
                border.color: Theme.separator
                radius: 4

                ColumnLayout {
                    id: rowColumn
                    anchors.fill: parent
                    anchors.margins: 6
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: row.modelData.when + "  " + row.modelData.source
                                  + (row.modelData.author !== "" ? "  " + row.modelData.author : "")
                            font.pixelSize: Theme.bodySize
                            color: Theme.primary
                        }
                        Label {
                            text: row.modelData.shortId
                            font.pixelSize: Theme.caption2Size
                            font.family: Theme.monoFamily
                            color: Theme.secondary
                        }
                        Item { Layout.fillWidth: true }
                        PlainButton {
                            text: "详情"
                            visible: row.modelData.canRestore && row.modelData.details === ""
                            font.pixelSize: Theme.captionSize
                            onClicked: row.list.history.showDetails(row.modelData.index)
                        }
                        PlainButton {
                            text: "恢复"
                            visible: row.modelData.canRestore
                            font.pixelSize: Theme.captionSize
                            onClicked: row.list.history.askRestore(row.modelData.index, false)
                        }
                        PlainButton {
                            text: "完全回到此版本"
                            visible: row.modelData.canRestore
                            font.pixelSize: Theme.captionSize
                            onClicked: row.list.history.askRestore(row.modelData.index, true)
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.summary
                        font.pixelSize: Theme.captionSize
                        color: row.modelData.state === "opened" ? Theme.secondary : Theme.red
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: row.modelData.details
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.captionSize
                        color: Theme.primary
                    }
                    // A version sealed with another password opens with that one.
                    RowLayout {
                        visible: row.modelData.state === "otherPassword"
                        Layout.fillWidth: true
                        TextField {
                            id: otherPassword
                            Layout.fillWidth: true
                            echoMode: TextInput.Password
                            placeholderText: "此版本的主密码"
                            font.pixelSize: Theme.captionSize
                        }
                        PlainButton {
                            text: "打开"
                            font.pixelSize: Theme.captionSize
                            onClicked: {
                                row.list.history.openWithPassword(row.modelData.index, otherPassword.text)
                                otherPassword.text = ""
                            }
                        }
                    }
                }
            }
        }

        PlainButton {
            objectName: "olderButton"
            Layout.alignment: Qt.AlignHCenter
            visible: view.history.tab === "history" && view.history.hasMore
            enabled: !view.history.loading
            text: "更早的版本"
            font.pixelSize: Theme.bodySize
            onClicked: view.history.loadMore()
        }

        Label {
            objectName: "trashHeading"
            visible: view.history.tab === "trash"
            Layout.fillWidth: true
            text: view.history.loading ? "正在查找最近 " + view.history.trashDays + " 天的版本…"
                : deleted.count === 0 ? "最近 " + view.history.trashDays + " 天没有删除的记录"
                : "最近 " + view.history.trashDays + " 天删除的记录"
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }

        ListView {
            id: deleted
            objectName: "trashList"
            visible: view.history.tab === "trash"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            model: view.history.trash
            ScrollBar.vertical: ScrollBar { }
            readonly property HistoryModel history: view.history
            delegate: Rectangle {
                id: item
                required property var modelData
                readonly property var list: ListView.view
                width: item.list.width - 12
                height: itemRow.implicitHeight + 12
                color: "#ffffff"
                border.color: Theme.separator
                radius: 4
                RowLayout {
                    id: itemRow
                    anchors.fill: parent
                    anchors.margins: 6
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: item.modelData.title
                            font.pixelSize: Theme.bodySize
                            color: Theme.primary
                        }
                        Label {
                            text: (item.modelData.username !== "" ? item.modelData.username + "  " : "")
                                  + "删除于 " + item.modelData.deleted + " 前后"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondary
                        }
                    }
                    PlainButton {
                        text: "恢复"
                        font.pixelSize: Theme.bodySize
                        onClicked: item.list.history.undelete(item.modelData.id)
                    }
                }
            }
        }
    }
}

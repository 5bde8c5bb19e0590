import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One record of the list: title, category and account, address; the masked or revealed
// secret and the record actions.
Item {
    id: row
    objectName: "recordRow"
    property QtObject vm
    // The list hands each row its record as modelData.
    required property var modelData
    readonly property var record: modelData

    // Revealed ids are held in NFC form: an equivalent spelling of the id counts as the same id.
    readonly property bool revealed: vm.revealed.indexOf(String(record.id).normalize("NFC")) >= 0

    implicitHeight: content.implicitHeight + 8

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 4
        anchors.leftMargin: 4
        anchors.rightMargin: 4

        ColumnLayout {
            objectName: "recordLeft"
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 2

            Label {
                objectName: "recordTitle"
                Layout.fillWidth: true
                text: row.record.title === "" ? "(无标题)" : row.record.title
                elide: Text.ElideRight
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                color: Theme.primary
            }
            Label {
                objectName: "recordSubtitle"
                Layout.fillWidth: true
                text: row.record.category + " " + row.record.username
                elide: Text.ElideRight
                font.pixelSize: Theme.captionSize
                color: Theme.secondary
            }
            Label {
                objectName: "recordUrl"
                Layout.fillWidth: true
                visible: row.record.url !== ""
                text: row.record.url
                elide: Text.ElideRight
                font.pixelSize: Theme.caption2Size
                color: Theme.blue
            }
        }

        ColumnLayout {
            objectName: "recordRight"
            Layout.alignment: Qt.AlignTop
            spacing: 4

            Label {
                objectName: "recordSecret"
                Layout.alignment: Qt.AlignRight
                Layout.maximumWidth: 260
                text: row.revealed ? row.record.secret : "••••••••"
                elide: Text.ElideMiddle
                font.family: Theme.monoFamily
                font.pixelSize: Theme.captionSize
                color: Theme.primary
            }
            RowLayout {
                objectName: "recordActions"
                Layout.alignment: Qt.AlignRight
                spacing: 4

                BorderlessButton {
                    objectName: "revealButton"
                    text: "显示"
                    enabled: !row.vm.busy
                    onClicked: row.vm.toggleReveal(row.record.id)
                }
                BorderlessButton {
                    objectName: "copyButton"
                    text: "复制"
                    enabled: !row.vm.busy
                    onClicked: row.vm.copySecret(row.record)
                }
                BorderlessButton {
                    objectName: "copyAccountButton"
                    text: "复制账号"
                    visible: row.record.username !== ""
                    enabled: !row.vm.busy
                    onClicked: row.vm.copyAccount(row.record)
                }
                BorderlessButton {
                    objectName: "editButton"
                    text: "编辑"
                    enabled: !row.vm.busy
                    onClicked: row.vm.editRecord(row.record)
                }
                BorderlessButton {
                    objectName: "deleteButton"
                    text: "删除"
                    enabled: !row.vm.busy
                    onClicked: row.vm.deleteRecord(row.record)
                }
            }
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.separator
    }
}

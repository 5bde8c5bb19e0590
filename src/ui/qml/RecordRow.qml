import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.ViewModel

// One record of the list: title, category and account, address; the masked or revealed
// secret and the record actions.
Item {
    id: row
    objectName: "recordRow"
    // A row of the main screen's list: the list holds the view model.
    readonly property VaultViewModel vm: (ListView.view as RecordList).vm
    // The list's roles.
    required property string recordId
    required property string title
    required property string category
    required property string username
    required property string secret
    required property string url
    required property bool revealed
    required property bool hasOtp

    width: ListView.view.width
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
                text: row.title === "" ? "(无标题)" : row.title
                elide: Text.ElideRight
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                color: Theme.primary
            }
            Label {
                objectName: "recordSubtitle"
                Layout.fillWidth: true
                // One blank between the two only when both are there.
                text: row.category !== "" && row.username !== "" ? row.category + " " + row.username
                                                                  : row.category + row.username
                elide: Text.ElideRight
                font.pixelSize: Theme.captionSize
                color: Theme.secondary
            }
            Label {
                objectName: "recordUrl"
                Layout.fillWidth: true
                visible: row.url !== ""
                text: row.url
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
                text: row.revealed ? row.secret : "••••••••"
                elide: Text.ElideMiddle
                font.family: Theme.monoFamily
                font.pixelSize: Theme.captionSize
                color: Theme.primary
            }
            // The one-time code and its seconds, never its key; moves on with vm.otpTime.
            RowLayout {
                objectName: "otpRow"
                Layout.alignment: Qt.AlignRight
                visible: row.hasOtp
                spacing: 6

                Label {
                    objectName: "otpCode"
                    readonly property string currentCode: row.hasOtp ? row.vm.otpCode(row.recordId, row.vm.otpTime) : ""
                    // Two halves read more easily: "123 456", "1234 5678".
                    text: currentCode.length >= 6 && /^[0-9]+$/.test(currentCode)
                          ? currentCode.slice(0, currentCode.length / 2) + " " + currentCode.slice(currentCode.length / 2)
                          : currentCode
                    font.family: Theme.monoFamily
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                    color: Theme.blue
                }
                Label {
                    objectName: "otpSeconds"
                    readonly property int secondsLeft: row.hasOtp ? row.vm.otpSecondsLeft(row.recordId, row.vm.otpTime) : 0
                    visible: secondsLeft > 0
                    text: secondsLeft + " 秒"
                    font.pixelSize: Theme.caption2Size
                    color: secondsLeft <= 5 ? Theme.red : Theme.secondary
                }
                BorderlessButton {
                    objectName: "copyOtpButton"
                    text: "复制验证码"
                    enabled: !row.vm.busy
                    onClicked: row.vm.copyOtpOf(row.recordId)
                }
            }
            RowLayout {
                objectName: "recordActions"
                Layout.alignment: Qt.AlignRight
                spacing: 4

                BorderlessButton {
                    objectName: "revealButton"
                    text: "显示"
                    enabled: !row.vm.busy
                    onClicked: row.vm.toggleReveal(row.recordId)
                }
                BorderlessButton {
                    objectName: "copyButton"
                    text: "复制"
                    enabled: !row.vm.busy
                    onClicked: row.vm.copySecretOf(row.recordId)
                }
                BorderlessButton {
                    objectName: "copyAccountButton"
                    text: "复制账号"
                    // Without an account the button keeps its place, so every row's
                    // buttons stand in the same columns.
                    opacity: row.username !== "" ? 1 : 0
                    enabled: !row.vm.busy && row.username !== ""
                    onClicked: row.vm.copyAccount(row.username)
                }
                BorderlessButton {
                    objectName: "editButton"
                    text: "编辑"
                    enabled: !row.vm.busy
                    onClicked: row.vm.editRecord(row.recordId)
                }
                BorderlessButton {
                    objectName: "deleteButton"
                    text: "删除"
                    enabled: !row.vm.busy
                    onClicked: row.vm.deleteRecord(row.recordId)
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

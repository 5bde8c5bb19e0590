import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.ViewModel
import Kestrune.Ui

// Where the envelope is stored and with which credentials. Inputs write straight into the
// view model; nothing reaches the file before "保存".
FocusScope {
    id: view
    objectName: "settingsView"
    required property VaultViewModel vm
    property DesktopSettings desktop: null

    readonly property var providers: [
        { text: "Gitee 私有 Gist", value: "gitee" },
        { text: "GitHub 私有 Gist", value: "github" },
        { text: "Gitea 私有仓库", value: "gitea" },
        { text: "自定义 HTTP", value: "http" }
    ]
    // Any value other than the three gist providers shows the custom HTTP inputs.
    readonly property string group: vm.settings.provider === "gitee" ? "gitee"
                                  : vm.settings.provider === "github" ? "github"
                                  : vm.settings.provider === "gitea" ? "gitea"
                                  : "http"

    // Where to get a token for the chosen provider, and the scopes it needs.
    readonly property var tokenHelp: ({
        gitee: "在 Gitee「设置 → 私人令牌」生成，勾选 gists 和 user_info 权限。",
        github: "在 GitHub「Settings → Developer settings → Personal access tokens」生成，只需 gist 权限。",
        gitea: "在 Gitea「设置 → 应用 → 管理 Access Token」生成，给出读写权限。",
        http: "读取地址用 GET 取回密文，写入地址用 PUT 存入；请求头 JSON 例如 {\"Authorization\": \"Bearer …\"}。"
    })

    // "修改主密码" shows in place of the storage inputs, only while the vault is open.
    property bool passwordFormOpen: false
    readonly property bool showingPasswordForm: passwordFormOpen && !vm.locked

    function submit() {
        if (showingPasswordForm)
            passwordForm.submit()
        else if (!vm.busy)
            vm.saveSettings()
    }
    // The cursor goes to the first input of the chosen provider when the screen opens;
    // choosing another provider later leaves it in the provider box.
    function takeFocus() {
        if (showingPasswordForm) {
            passwordForm.takeFocus()
            return
        }
        const first = group === "gitee" ? giteeApi : group === "github" ? githubApi
                    : group === "gitea" ? giteaApi : httpRead
        first.forceActiveFocus()
    }
    Keys.onReturnPressed: submit()
    Keys.onEnterPressed: submit()

    width: 520
    implicitWidth: 520
    implicitHeight: (showingPasswordForm ? passwordForm.implicitHeight : column.implicitHeight) + 40
    height: implicitHeight

    PasswordForm {
        id: passwordForm
        vm: view.vm
        visible: view.showingPasswordForm
        anchors.fill: parent
        anchors.margins: 20
        onCloseRequested: {
            view.passwordFormOpen = false
            view.takeFocus()
        }
    }

    ColumnLayout {
        id: column
        visible: !view.showingPasswordForm
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Label {
            objectName: "settingsHeading"
            text: "存储配置"
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.primary
        }

        Label {
            objectName: "settingsNotice"
            Layout.fillWidth: true
            text: Qt.platform.os === "osx"
                  ? "Token 等配置保存在本机配置文件（权限 600），不进钥匙串；钥匙串仅在开启 Touch ID 时保存你输入的主密码。派生密钥永不保存。"
                  : "Token 等配置保存在本机配置文件（权限 600），不进密钥环；密钥环仅在开启系统身份验证时保存你输入的主密码。派生密钥永不保存。"
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }

        RowLayout {
            objectName: "providerRow"
            Layout.fillWidth: true

            Label {
                objectName: "providerLabel"
                text: "存储方式"
                font.pixelSize: Theme.bodySize
                color: Theme.primary
            }
            ComboBox {
                id: picker
                objectName: "providerPicker"
                Layout.fillWidth: true
                font.pixelSize: Theme.bodySize
                model: view.providers
                textRole: "text"
                valueRole: "value"
                enabled: !view.vm.busy
                currentIndex: {
                    for (let i = 0; i < view.providers.length; ++i)
                        if (view.providers[i].value === view.vm.settings.provider)
                            return i
                    return -1
                }
                onActivated: index => view.vm.settings.provider = view.providers[index].value
            }
        }

        ColumnLayout {
            objectName: "providerInputs"
            Layout.fillWidth: true
            spacing: 10

            TextField {
                id: giteeApi
                objectName: "giteeApiField"
                Layout.fillWidth: true
                visible: view.group === "gitee"
                placeholderText: "API 地址"
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.giteeApi
                onTextEdited: view.vm.settings.giteeApi = text
            }
            TextField {
                objectName: "giteeTokenField"
                Layout.fillWidth: true
                visible: view.group === "gitee"
                placeholderText: "私人令牌（gists + user_info）"
                echoMode: TextInput.Password
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.giteeToken
                onTextEdited: view.vm.settings.giteeToken = text
            }
            TextField {
                id: githubApi
                objectName: "githubApiField"
                Layout.fillWidth: true
                visible: view.group === "github"
                placeholderText: "API 地址"
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.githubApi
                onTextEdited: view.vm.settings.githubApi = text
            }
            TextField {
                objectName: "githubTokenField"
                Layout.fillWidth: true
                visible: view.group === "github"
                placeholderText: "Token（gist 权限）"
                echoMode: TextInput.Password
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.githubToken
                onTextEdited: view.vm.settings.githubToken = text
            }
            TextField {
                id: giteaApi
                objectName: "giteaApiField"
                Layout.fillWidth: true
                visible: view.group === "gitea"
                placeholderText: "API 地址"
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.giteaApi
                onTextEdited: view.vm.settings.giteaApi = text
            }
            TextField {
                objectName: "giteaTokenField"
                Layout.fillWidth: true
                visible: view.group === "gitea"
                placeholderText: "Token"
                echoMode: TextInput.Password
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.giteaToken
                onTextEdited: view.vm.settings.giteaToken = text
            }
            TextField {
                id: httpRead
                objectName: "httpReadField"
                Layout.fillWidth: true
                visible: view.group === "http"
                placeholderText: "读取地址"
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.httpRead
                onTextEdited: view.vm.settings.httpRead = text
            }
            TextField {
                objectName: "httpWriteField"
                Layout.fillWidth: true
                visible: view.group === "http"
                placeholderText: "写入地址"
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.httpWrite
                onTextEdited: view.vm.settings.httpWrite = text
            }
            TextField {
                objectName: "httpHeadersField"
                Layout.fillWidth: true
                visible: view.group === "http"
                placeholderText: "请求头 JSON"
                font.pixelSize: Theme.bodySize
                text: view.vm.settings.httpHeaders
                onTextEdited: view.vm.settings.httpHeaders = text
            }
        }

        Label {
            objectName: "tokenHelp"
            Layout.fillWidth: true
            text: view.tokenHelp[view.group]
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }

        CheckBox {
            id: quickUnlockToggle
            objectName: "quickUnlockToggle"
            Layout.fillWidth: true
            enabled: view.vm.biometryAvailable && !view.vm.busy
            checked: view.vm.settings.useTouchID
            onToggled: view.vm.settings.useTouchID = checked
            text: Qt.platform.os === "osx" ? "用 Touch ID 记住主密码（存钥匙串，读取前验证 Touch ID）"
                                           : "用系统身份验证记住主密码（存密钥环，读取前验证系统身份）"
            font.pixelSize: Theme.bodySize
            contentItem: Text {
                leftPadding: quickUnlockToggle.indicator.width + quickUnlockToggle.spacing
                text: quickUnlockToggle.text
                font: quickUnlockToggle.font
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
                color: quickUnlockToggle.enabled ? Theme.primary : Theme.secondary
            }
        }

        // A greyed box says why it cannot be used here.
        Label {
            objectName: "quickUnlockUnavailable"
            Layout.fillWidth: true
            visible: text !== ""
            text: view.vm.quickUnlockUnavailable
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }

        PlainButton {
            objectName: "changePasswordButton"
            visible: !view.vm.locked
            text: "修改主密码…"
            enabled: !view.vm.busy
            onClicked: {
                view.passwordFormOpen = true
                view.takeFocus()
            }
        }

        Label { objectName: "clearTextWarning"; Layout.fillWidth: true; visible: text !== ""; text: view.vm.settings.clearTextWarning; wrapMode: Text.Wrap; font.pixelSize: Theme.captionSize; color: Theme.secondary }

        // Only where the program runs as installed: the panel offers these settings then.
        Loader {
            objectName: "desktopLoader"
            Layout.fillWidth: true
            visible: item !== null
            Component.onCompleted: {
                if (view.desktop)
                    setSource("DesktopRow.qml", {desktop: view.desktop})
            }
        }

        Label {
            objectName: "settingsMessage"
            Layout.fillWidth: true
            visible: text !== ""
            text: view.vm.testingConnection ? "正在测试连接…" : view.vm.errorMessage
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.secondary
        }

        TextMetrics {
            id: testingText
            font: testButton.font
            text: "正在测试…"
        }

        RowLayout {
            objectName: "settingsButtons"
            Layout.fillWidth: true

            PlainButton {
                id: testButton
                objectName: "testConnectionButton"
                // As wide as the longer of its two texts: the row does not shift while testing.
                Layout.preferredWidth: Math.max(implicitWidth,
                                                testingText.advanceWidth + leftPadding + rightPadding + 2)
                text: view.vm.testingConnection ? "正在测试…" : "测试连接"
                enabled: !view.vm.busy && !view.vm.testingConnection
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.testConnection()
            }
            PlainButton {
                objectName: "clearSettingsButton"
                text: "清除配置"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.clearSettings()
            }
            PlainButton {
                objectName: "quitButton"
                text: "退出"
                font.pixelSize: Theme.bodySize
                onClicked: Qt.quit()
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "settingsCancelButton"
                text: "取消"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.cancelSettings()
            }
            ProminentButton {
                objectName: "settingsSaveButton"
                text: "保存"
                enabled: !view.vm.busy
                font.pixelSize: Theme.bodySize
                onClicked: view.vm.saveSettings()
            }
        }
    }
}

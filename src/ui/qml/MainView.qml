import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The unlocked vault: searchable record list, record actions, lock, backup and cipher view.
FocusScope {
    id: view
    objectName: "mainView"
    required property QtObject vm

    function focusSearch() {
        searchField.forceActiveFocus()
        searchField.selectAll()
    }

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
                    Item {
                        // The text as fixed slices of one line each in a list: only the lines in
                        // sight are laid out, however long the envelope. Selection and copying work
                        // on positions in the whole text, so they reach across lines as in a text box.
                        ListView {
                            id: cipherText
                            objectName: "cipherText"
                            anchors.fill: parent
                            anchors.margins: 1
                            clip: true
                            boundsBehavior: Flickable.StopAtBounds
                            topMargin: 4
                            bottomMargin: 4
                            activeFocusOnTab: true
                            reuseItems: true
                            ScrollBar.vertical: ScrollBar {
                                objectName: "cipherScrollBar"
                                policy: ScrollBar.AlwaysOn
                            }

                            readonly property string text: view.vm.hasEnvelope ? view.vm.envelope : "尚未生成密文"
                            readonly property bool selectByMouse: true
                            readonly property real leftPadding: 6
                            readonly property real charWidth: Math.max(1, glyph.advanceWidth)
                            readonly property int columns: Math.max(1, Math.floor((width - 12 - leftPadding - 4) / charWidth))
                            // Where each shown line starts; a line ends at the next start or at a line break.
                            readonly property var starts: sliceStarts(text, columns)
                            property int selectionStart: 0
                            property int selectionEnd: 0
                            readonly property string selectedText: text.substring(selectionStart, selectionEnd)
                            property int anchorPosition: 0

                            model: starts.length

                            function sliceStarts(t, cols) {
                                const out = [];
                                let from = 0;
                                for (;;) {
                                    const brk = t.indexOf("\n", from);
                                    const end = brk < 0 ? t.length : brk;
                                    out.push(from);
                                    for (let at = from + cols; at < end; at += cols)
                                        out.push(at);
                                    if (brk < 0)
                                        return out;
                                    from = brk + 1;
                                }
                            }
                            function lineEnd(row) {
                                const next = row + 1 < starts.length ? starts[row + 1] : text.length;
                                return next > starts[row] && text.charAt(next - 1) === "\n" ? next - 1 : next;
                            }
                            // The text position under a point of the view.
                            function positionAt(x, y) {
                                let row = indexAt(x, y + contentY);
                                if (row < 0)
                                    row = y + contentY < originY + topMargin ? 0 : starts.length - 1;
                                const col = Math.round((x - leftPadding) / charWidth);
                                return Math.min(Math.max(starts[row] + col, starts[row]), lineEnd(row));
                            }
                            function select(from, to) {
                                selectionStart = Math.max(0, Math.min(from, to));
                                selectionEnd = Math.min(text.length, Math.max(from, to));
                            }
                            function selectAll() { select(0, text.length); }
                            function copy() {
                                if (selectionEnd <= selectionStart)
                                    return;
                                // The clipboard is reached through a text field that holds the
                                // selection only for the copy.
                                clipboardCarrier.text = selectedText;
                                clipboardCarrier.selectAll();
                                clipboardCarrier.copy();
                                clipboardCarrier.text = "";
                            }

                            onTextChanged: select(0, 0)
                            Keys.onPressed: (event) => {
                                if (event.matches(StandardKey.Copy)) {
                                    copy();
                                    event.accepted = true;
                                } else if (event.matches(StandardKey.SelectAll)) {
                                    selectAll();
                                    event.accepted = true;
                                }
                            }

                            TextMetrics {
                                id: glyph
                                font.family: Theme.monoFamily
                                font.pixelSize: Theme.cipherSize
                                text: "M"
                            }
                            TextInput {
                                id: clipboardCarrier
                                visible: false
                                readOnly: true
                                // Whole envelopes pass through, far beyond the usual field limit.
                                maximumLength: 2147483647
                            }

                            delegate: Item {
                                id: line
                                objectName: "cipherLine"
                                required property int index
                                readonly property int from: cipherText.starts[index]
                                readonly property int to: cipherText.lineEnd(index)
                                readonly property int selFrom: Math.max(from, cipherText.selectionStart)
                                readonly property int selTo: Math.min(to, cipherText.selectionEnd)
                                width: cipherText.width - 12
                                height: lineText.implicitHeight

                                Rectangle {
                                    visible: line.selTo > line.selFrom
                                    x: cipherText.leftPadding + (line.selFrom - line.from) * cipherText.charWidth
                                    width: (line.selTo - line.selFrom) * cipherText.charWidth
                                    height: parent.height
                                    color: "#b3d1f7"
                                }
                                Text {
                                    id: lineText
                                    objectName: "cipherLineText"
                                    x: cipherText.leftPadding
                                    text: cipherText.text.substring(line.from, line.to)
                                    textFormat: Text.PlainText
                                    font.family: Theme.monoFamily
                                    font.pixelSize: Theme.cipherSize
                                    color: Theme.primary
                                }
                            }
                        }

                        MouseArea {
                            id: selectArea
                            objectName: "cipherSelectArea"
                            anchors.fill: cipherText
                            anchors.rightMargin: 12
                            cursorShape: Qt.IBeamCursor
                            preventStealing: true
                            property real lastX: 0
                            property real lastY: 0

                            function extendTo(x, y) {
                                lastX = x;
                                lastY = y;
                                cipherText.select(cipherText.anchorPosition,
                                                  cipherText.positionAt(x, Math.max(0, Math.min(y, height - 1))));
                            }
                            onPressed: (mouse) => {
                                cipherText.forceActiveFocus();
                                if (!(mouse.modifiers & Qt.ShiftModifier))
                                    cipherText.anchorPosition = cipherText.positionAt(mouse.x, mouse.y);
                                extendTo(mouse.x, mouse.y);
                            }
                            onPositionChanged: (mouse) => extendTo(mouse.x, mouse.y)
                            onDoubleClicked: cipherText.selectAll()

                            // Dragging past the top or bottom edge scrolls on, as in a text box.
                            Timer {
                                interval: 30
                                repeat: true
                                running: selectArea.pressed && (selectArea.lastY < 0 || selectArea.lastY > selectArea.height)
                                onTriggered: {
                                    const step = selectArea.lastY < 0 ? selectArea.lastY : selectArea.lastY - selectArea.height;
                                    const top = cipherText.originY - cipherText.topMargin;
                                    const bottom = cipherText.originY + cipherText.contentHeight + cipherText.bottomMargin - cipherText.height;
                                    cipherText.contentY = Math.max(top, Math.min(cipherText.contentY + step, Math.max(top, bottom)));
                                    selectArea.extendTo(selectArea.lastX, selectArea.lastY);
                                }
                            }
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
            model: view.vm.shownRecords
            ScrollBar.vertical: ScrollBar { }
            // Rows exist only for what is in sight and about one row beyond each edge; rows
            // scrolled out are handed the next record instead of being built anew.
            reuseItems: true
            cacheBuffer: 80
            keyNavigationEnabled: true
            currentIndex: -1
            highlightMoveDuration: 0
            // The selection shows only while the keyboard is in the list.
            highlight: Rectangle { color: Theme.selection; radius: 4; visible: recordList.activeFocus }

            // Ctrl+C copies the selected row's secret, Ctrl+B its account; Up from the
            // first row goes back to the search.
            Keys.onPressed: event => {
                const rec = currentItem as RecordRow
                if (rec && (event.modifiers & Qt.ControlModifier) && event.key === Qt.Key_C) {
                    view.vm.copySecret(rec.secret)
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

            delegate: RecordRow {
                width: recordList.width
                vm: view.vm
            }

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
}

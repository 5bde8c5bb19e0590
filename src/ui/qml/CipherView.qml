import QtQuick
import QtQuick.Controls

// The envelope text in the main screen, selectable and copyable.
Item {
    id: cipher
    property string text
    // The text as fixed slices of one line each in a list: only the lines in
    // sight are laid out, however long the envelope. Selection and copying work
    // on positions in the whole text, so they reach across lines as in a text box.
    ListView {
        id: cipherText
        objectName: "cipherText"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 1
        // The padding above sits outside the list, so the lines fill it exactly.
        anchors.topMargin: 5
        // Whole lines only: the bottom line is never cut through at rest, at the top or
        // scrolled to the end.
        readonly property real lineHeight: Math.max(1, lineProbe.implicitHeight)
        readonly property int wholeLines: Math.max(1, Math.floor((cipher.height - 6) / lineHeight))
        height: wholeLines * lineHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        activeFocusOnTab: true
        reuseItems: true
        ScrollBar.vertical: ScrollBar {
            objectName: "cipherScrollBar"
            policy: ScrollBar.AlwaysOn
        }

        readonly property string text: cipher.text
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

        Text {
            id: lineProbe
            visible: false
            text: "M"
            textFormat: Text.PlainText
            font.family: Theme.monoFamily
            font.pixelSize: Theme.cipherSize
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
            // Delegates reach their list through the attached property.
            readonly property var lines: ListView.view
            readonly property int from: line.lines.starts[index]
            readonly property int to: line.lines.lineEnd(index)
            readonly property int selFrom: Math.max(from, line.lines.selectionStart)
            readonly property int selTo: Math.min(to, line.lines.selectionEnd)
            width: line.lines.width - 12
            height: lineText.implicitHeight

            Rectangle {
                visible: line.selTo > line.selFrom
                x: line.lines.leftPadding + (line.selFrom - line.from) * line.lines.charWidth
                width: (line.selTo - line.selFrom) * line.lines.charWidth
                height: parent.height
                color: "#b3d1f7"
            }
            Text {
                id: lineText
                objectName: "cipherLineText"
                x: line.lines.leftPadding
                text: line.lines.text.substring(line.from, line.to)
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

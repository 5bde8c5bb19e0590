import QtQuick
import QtQuick.Controls

// A text-only button in the accent colour, as used inside list rows.
Button {
    id: control
    flat: true
    padding: 2
    leftPadding: 4
    rightPadding: 4
    font.pixelSize: Theme.captionSize
    focusPolicy: Qt.TabFocus
    contentItem: Text {
        text: control.text
        font: control.font
        color: !control.enabled ? Theme.secondary : control.down ? Qt.darker(Theme.blue, 1.4) : Theme.blue
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 3
        color: control.hovered || control.visualFocus ? "#e4ecfb" : "transparent"
    }
}

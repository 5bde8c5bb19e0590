import QtQuick
import QtQuick.Controls

// The filled default-action button.
Button {
    id: control
    font.pixelSize: Theme.bodySize
    leftPadding: 14
    rightPadding: 14
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? "#ffffff" : "#eef2fa"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 28
        radius: 5
        color: !control.enabled ? "#9fbbe6"
             : control.down ? Qt.darker(Theme.blue, 1.25)
             : control.hovered ? Qt.lighter(Theme.blue, 1.1)
             : Theme.blue
        border.color: control.visualFocus ? "#06306e" : Qt.darker(Theme.blue, 1.15)
        border.width: control.visualFocus ? 2 : 1
    }
}

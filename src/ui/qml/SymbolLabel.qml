import QtQuick

// A small symbol followed by its title, in the second caption role.
Row {
    id: symbolLabel
    property alias text: label.text
    property alias source: icon.source
    spacing: 4

    Image {
        id: icon
        objectName: symbolLabel.objectName + "Icon"
        anchors.verticalCenter: parent.verticalCenter
        width: 12
        height: 12
        sourceSize.width: 24
        sourceSize.height: 24
        smooth: true
    }
    Text {
        id: label
        objectName: symbolLabel.objectName + "Text"
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: Theme.caption2Size
        color: Theme.secondary
    }
}

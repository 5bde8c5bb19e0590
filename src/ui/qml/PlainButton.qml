import QtQuick
import QtQuick.Controls

// The plain push button of the screens.
Button {
    font.pixelSize: Theme.bodySize
    leftPadding: 12
    rightPadding: 12
}

import QtQuick
import Kestrune.ViewModel

// The main screen's record list; its rows reach the view model through it.
ListView {
    required property VaultViewModel vm
    model: vm.shownRecords
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The tray panel: status, activity, storage, and the drive's actions.
Pane {
    id: root
    objectName: "statusPanel"
    implicitWidth: 320
    padding: 14
    implicitHeight: column.implicitHeight + topPadding + bottomPadding

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 12

        RowLayout {
            spacing: 8
            Rectangle {
                objectName: "statusSymbol"
                property bool healthy: view.healthy
                width: 14; height: 14; radius: 7
                color: view.healthy ? "#34a853" : "#f08c00"
            }
            Label {
                objectName: "statusLine"
                text: view.statusLine
                font.bold: true
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            objectName: "activity"
            visible: view.uploading > 0 || view.downloading > 0 || view.restoring > 0
            spacing: 4
            Layout.fillWidth: true
            Repeater {
                model: [
                    { name: "uploadingRow", show: view.uploading > 0, label: qsTr("Uploading"), count: view.uploading },
                    { name: "downloadingRow", show: view.downloading > 0, label: qsTr("Downloading"), count: view.downloading },
                    { name: "restoringRow", show: view.restoring > 0, label: qsTr("Restoring from archive"), count: view.restoring }
                ]
                delegate: RowLayout {
                    objectName: modelData.name
                    visible: modelData.show
                    property string label: modelData.label
                    property string count: String(modelData.count)
                    Layout.fillWidth: true
                    Label { text: modelData.label }
                    Item { Layout.fillWidth: true }
                    Label { text: String(modelData.count); font.family: "monospace"; opacity: 0.7 }
                }
            }
        }

        ColumnLayout {
            objectName: "storage"
            visible: view.storageBlocks.length > 0
            spacing: 8
            Layout.fillWidth: true
            Rectangle { height: 1; color: "#d0d0d0"; Layout.fillWidth: true }
            Repeater {
                model: view.storageBlocks
                delegate: ColumnLayout {
                    objectName: "storageBlock"
                    property string name: modelData.name
                    property string line: modelData.line
                    spacing: 2
                    Label { text: modelData.name; font.bold: true }
                    Label { text: modelData.line; font.pointSize: 8; opacity: 0.7 }
                }
            }
        }

        Rectangle { height: 1; color: "#d0d0d0"; Layout.fillWidth: true }

        RowLayout {
            Button { objectName: "openDrive"; text: qsTr("Open drive"); onClicked: view.openDrive() }
            Button { objectName: "openFilesPage"; text: qsTr("Open Files page"); onClicked: view.openFilesPage() }
        }
        RowLayout {
            Layout.fillWidth: true
            Button { objectName: "openSettings"; text: qsTr("Drive settings\u2026"); onClicked: view.openSettings() }
            Button {
                objectName: "toggleSync"
                text: view.syncPaused ? qsTr("Resume syncing") : qsTr("Pause syncing")
                onClicked: view.toggleSync()
            }
            Item { Layout.fillWidth: true }
            Button { objectName: "quit"; text: qsTr("Quit"); onClicked: view.quit() }
        }
    }
}

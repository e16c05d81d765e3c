import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The "Files" settings window: sign-in, the drive's status, one switch per organization,
// sign-out with its confirmation, and the folders of unsent files kept after a removal.
Pane {
    id: root
    objectName: "filesSettings"
    padding: 20
    // A fixed width: the long texts wrap rather than widen the window.
    implicitWidth: 460
    implicitHeight: Math.max(380, column.implicitHeight + topPadding + bottomPadding)

    readonly property color green: "#34a853"
    readonly property color orange: "#f08c00"
    readonly property real captionSize: Qt.application.font.pointSize * 0.85

    component Symbol: Image {
        property string symbol
        source: "image://vtsymbol/" + symbol
        sourceSize: Qt.size(16, 16)
        Layout.preferredWidth: 16
        Layout.preferredHeight: 16
    }

    function signIn() {
        if (!signInButton.enabled)
            return
        view.signIn(emailField.text, passwordField.text)
    }

    Connections {
        target: view
        // The password goes whether the sign-in worked or not; the email stays.
        function onSignInEnded() { passwordField.text = "" }
        function onRemovalPendingChanged() {
            if (view.removalPending)
                removalDialog.open()
            else
                removalDialog.close()
        }
    }
    Component.onCompleted: if (view.removalPending) removalDialog.open()

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 16

        RowLayout {
            objectName: "title"
            property string text: titleText.text
            spacing: 8
            Symbol { symbol: "drive"; sourceSize: Qt.size(24, 24); Layout.preferredWidth: 24; Layout.preferredHeight: 24 }
            Label {
                id: titleText
                text: qsTr("Vantrel Files")
                font.pointSize: Qt.application.font.pointSize * 1.4
                font.bold: true
            }
        }

        RowLayout {
            objectName: "statusLine"
            property string text: view.statusLine
            property string symbol: statusSymbol.symbol
            property color color: statusText.color
            spacing: 6
            Symbol { id: statusSymbol; symbol: view.driveOn ? "check" : "pause" }
            Label {
                id: statusText
                text: view.statusLine
                color: view.driveOn ? root.green : root.orange
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        GroupBox {
            objectName: "turnedOffNotice"
            visible: view.turnedOffInSystem
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 8
                Label {
                    objectName: "turnedOffText"
                    text: qsTr("macOS turned this drive off. Turn Vantrel Files back on in System Settings to see your files in Finder.")
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "showMeHow"
                    text: qsTr("Show me how")
                    onClicked: view.showMeHow()
                }
            }
        }

        ColumnLayout {
            objectName: "signInForm"
            visible: !view.signedIn
            spacing: 16
            Layout.fillWidth: true
            Layout.fillHeight: !view.signedIn

            Label {
                objectName: "signInHint"
                text: qsTr("Sign in inside Vantrel Tavisk and the drive picks it up. Or sign in here with your email.")
                opacity: 0.7
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            TextField {
                id: emailField
                objectName: "emailField"
                placeholderText: qsTr("Email")
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                Layout.fillWidth: true
                onAccepted: root.signIn()
            }
            TextField {
                id: passwordField
                objectName: "passwordField"
                placeholderText: qsTr("Password")
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                Layout.fillWidth: true
                onAccepted: root.signIn()
            }
            Button {
                id: signInButton
                objectName: "signInButton"
                text: view.busy ? qsTr("Signing in\u2026") : qsTr("Sign in")
                highlighted: true
                // No trimming: a field of spaces counts as filled.
                enabled: !view.busy && emailField.text.length > 0 && passwordField.text.length > 0
                onClicked: root.signIn()
            }
            Item { Layout.fillHeight: true }
        }

        ColumnLayout {
            objectName: "accountBlock"
            visible: view.signedIn
            spacing: 16
            Layout.fillWidth: true
            Layout.fillHeight: view.signedIn

            Label {
                objectName: "signedInAs"
                text: qsTr("Signed in as %1").arg(view.email)
                opacity: 0.7
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Label {
                objectName: "orgsHeading"
                text: qsTr("Choose which organizations appear in Finder:")
                font.bold: true
            }
            RowLayout {
                objectName: "orgsError"
                property string text: view.orgsError
                property string symbol: errorSymbol.symbol
                visible: view.hasOrgsError
                spacing: 6
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.alignment: Qt.AlignTop | Qt.AlignLeft
                Symbol { id: errorSymbol; symbol: "warning"; Layout.alignment: Qt.AlignTop }
                Label {
                    text: view.orgsError
                    color: root.orange
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignTop
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }
            }
            Frame {
                objectName: "orgList"
                visible: !view.hasOrgsError
                padding: 6
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 60
                ListView {
                    id: orgList
                    anchors.fill: parent
                    clip: true
                    spacing: 4
                    implicitHeight: Math.min(contentHeight, 240)
                    model: view.organizations
                    delegate: RowLayout {
                        objectName: "orgRow"
                        property string orgId: modelData.id
                        width: ListView.view.width
                        spacing: 8
                        Switch {
                            objectName: "orgToggle"
                            checked: modelData.on
                            enabled: !modelData.unavailable
                            // The switch shows what the model says: back to the binding at once,
                            // so a failed turn-on shows the old value again.
                            onToggled: {
                                const wanted = checked
                                checked = Qt.binding(() => modelData.on)
                                view.setOrganization(modelData.id, modelData.name, wanted)
                            }
                        }
                        ColumnLayout {
                            spacing: 0
                            Layout.fillWidth: true
                            Label { objectName: "orgName"; text: modelData.name; Layout.fillWidth: true; elide: Text.ElideRight }
                            Label {
                                objectName: "orgUnavailable"
                                visible: modelData.unavailable
                                text: qsTr("Not available yet")
                                font.pointSize: root.captionSize
                                opacity: 0.7
                            }
                            Label {
                                objectName: "orgOffInSystem"
                                visible: modelData.offInSystem
                                text: qsTr("Off in macOS")
                                font.pointSize: root.captionSize
                                opacity: 0.7
                            }
                        }
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Button {
                    objectName: "refreshButton"
                    text: qsTr("Refresh")
                    onClicked: view.refresh()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "signOutButton"
                    visible: view.canSignOut
                    text: qsTr("Sign out")
                    palette.buttonText: "#c62828"
                    onClicked: view.signOut()
                }
            }
        }

        Label {
            objectName: "resultText"
            visible: view.result.length > 0
            text: view.result
            opacity: 0.7
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        Repeater {
            model: view.keptFolders
            delegate: GroupBox {
                objectName: "keptFolder"
                property url folder: modelData.url
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    RowLayout {
                        spacing: 6
                        Symbol { symbol: "folder" }
                        Label { text: qsTr("Files not yet uploaded were kept on this Mac"); font.bold: true }
                    }
                    TextEdit {
                        objectName: "keptFolderPath"
                        text: modelData.path
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        font.pointSize: root.captionSize
                        color: root.palette.windowText
                        opacity: 0.7
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        Button {
                            objectName: "showInFinder"
                            text: qsTr("Show in Finder")
                            onClicked: view.showInFinder(modelData.url)
                        }
                        Button {
                            objectName: "dismissFolder"
                            text: qsTr("Dismiss")
                            onClicked: view.dismissFolder(modelData.url)
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: removalDialog
        objectName: "removalDialog"
        modal: true
        focus: true
        // Placed within the pane's content area.
        x: Math.round((root.availableWidth - width) / 2)
        y: Math.round((root.availableHeight - height) / 2)
        width: Math.min(root.width - 40, 400)
        title: view.removalTitle
        closePolicy: Popup.CloseOnEscape
        Overlay.modal: Rectangle { color: "#55000000" }
        // Any dismissal but the confirmation cancels the removal.
        onClosed: view.cancelRemoval()

        contentItem: ColumnLayout {
            spacing: 12
            Label {
                objectName: "removalMessage"
                text: qsTr("If you remove it now, nothing is lost: the unsent files are kept in a folder on this Mac and you are shown where.")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Button {
                    objectName: "removeAnyway"
                    text: qsTr("Remove anyway \u2014 unsent files are kept")
                    palette.buttonText: "#c62828"
                    onClicked: view.confirmRemoval()
                }
                Button {
                    objectName: "waitForUploads"
                    text: qsTr("Wait for uploads")
                    highlighted: true
                    focus: true
                    onClicked: view.cancelRemoval()
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The set-up wizard: three steps that tick off as the drive model changes, then a success
// screen. `setup` is the wizard's model (DriveSetupModel).
Rectangle {
    id: root
    objectName: "driveSetup"
    implicitWidth: 520
    implicitHeight: (setup.ready ? success.implicitHeight : steps.implicitHeight) + 2 * 28
    color: Qt.rgba(pal.window.r, pal.window.g, pal.window.b, 0.96)
    focus: true

    readonly property color accent: pal.highlight
    readonly property color green: "#34c759"
    readonly property color secondary: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    function tint(c, alpha) { return Qt.rgba(c.r, c.g, c.b, alpha) }

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }

    // Return presses the screen's default button.
    Keys.onPressed: (event) => {
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return
        event.accepted = true
        if (setup.ready)
            setup.openInFinder()
        else if (setup.showAllowCard)
            setup.openSystemSettings()
        else if (setup.currentStep === 2)
            setup.openDriveSettings()
    }

    Item {
        id: content
        anchors.fill: parent
        anchors.margins: 28

        ColumnLayout {
            id: steps
            objectName: "stepsScreen"
            width: parent.width
            anchors.verticalCenter: parent.verticalCenter
            spacing: 22
            opacity: setup.ready ? 0 : 1
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }

            RowLayout {
                objectName: "header"
                spacing: 14
                opacity: setup.appeared ? 1 : 0
                transform: Translate { y: setup.appeared ? 0 : 8; Behavior on y { NumberAnimation { duration: 450; easing.type: Easing.OutQuad } } }
                Behavior on opacity { NumberAnimation { duration: 450; easing.type: Easing.OutQuad } }

                DriveGlyph { active: setup.driveReady }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Label {
                        objectName: "title"
                        text: qsTr("Put Vantrel Files in Finder")
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                    }
                    Label {
                        objectName: "subtitle"
                        text: qsTr("Three quick steps. We'll tick each one off as you go.")
                        color: root.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            ColumnLayout {
                objectName: "steps"
                spacing: 0
                Layout.fillWidth: true
                opacity: setup.appeared ? 1 : 0
                transform: Translate { y: setup.appeared ? 0 : 14; Behavior on y { NumberAnimation { duration: 450; easing.type: Easing.OutQuad } } }
                Behavior on opacity { NumberAnimation { duration: 450; easing.type: Easing.OutQuad } }

                StepRow {
                    objectName: "step1"
                    number: 1
                    title: qsTr("Sign in")
                    detail: setup.step1Detail
                    stepState: setup.step1State
                }
                StepRow {
                    objectName: "step2"
                    number: 2
                    title: qsTr("Choose an organization")
                    detail: setup.step2Detail
                    stepState: setup.step2State
                }
                StepRow {
                    objectName: "step3"
                    number: 3
                    title: qsTr("Allow it in macOS")
                    detail: setup.step3Detail
                    stepState: setup.step3State
                    isLast: true
                    AllowCard { visible: setup.showAllowCard; Layout.fillWidth: true }
                }
            }

            RowLayout {
                objectName: "footer"
                Layout.fillWidth: true
                Button {
                    objectName: "remindTomorrow"
                    text: qsTr("Remind me tomorrow")
                    flat: true
                    palette.buttonText: root.secondary
                    onClicked: setup.remindTomorrow()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "openDriveSettings"
                    text: qsTr("Open Drive settings")
                    visible: setup.currentStep === 2
                    highlighted: true // the default button
                    onClicked: setup.openDriveSettings()
                }
            }
        }

        SuccessView {
            id: success
            objectName: "successScreen"
            width: parent.width
            anchors.verticalCenter: parent.verticalCenter
            orgNames: setup.connectedOrgNames
            opacity: setup.ready ? 1 : 0
            scale: setup.ready ? 1 : 0.92
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
            Behavior on scale { NumberAnimation { duration: 500; easing.type: Easing.OutBack; easing.overshoot: 0.6 } }
        }
    }

    component StepBadge: Item {
        id: badge
        property int number
        property string stepState: "waiting"
        implicitWidth: 26
        implicitHeight: 26

        // The active step's ring keeps pulsing outwards.
        Rectangle {
            id: ring
            objectName: "pulseRing"
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: root.tint(root.accent, 0.35)
            visible: badge.stepState === "active"
        }
        ParallelAnimation {
            running: ring.visible
            loops: Animation.Infinite
            NumberAnimation { target: ring; property: "scale"; from: 1; to: 1.45; duration: 1300; easing.type: Easing.OutQuad }
            NumberAnimation { target: ring; property: "opacity"; from: 1; to: 0; duration: 1300; easing.type: Easing.OutQuad }
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: badge.stepState === "active" ? root.accent
                 : badge.stepState === "done" ? root.green : root.tint(pal.windowText, 0.18)
            Behavior on color { ColorAnimation { duration: 450 } }
        }
        DriveSetupSymbol {
            objectName: "badgeCheck"
            anchors.centerIn: parent
            name: "checkmark"
            size: 14
            weight: 2.6
            opacity: badge.stepState === "done" ? 1 : 0
            scale: badge.stepState === "done" ? 1 : 0.5
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 450; easing.type: Easing.OutBack } }
            Behavior on scale { NumberAnimation { duration: 450; easing.type: Easing.OutBack } }
        }
        Label {
            objectName: "badgeNumber"
            anchors.centerIn: parent
            visible: badge.stepState !== "done"
            text: badge.number
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: badge.stepState === "active" ? "white" : root.secondary
        }
    }

    component StepRow: RowLayout {
        id: row
        property int number
        property string title
        property string detail
        property string stepState: "waiting"
        property bool isLast: false
        default property alias extra: extraContent.data
        spacing: 14
        Layout.fillWidth: true

        ColumnLayout {
            spacing: 0
            Layout.alignment: Qt.AlignTop
            Layout.fillHeight: true
            StepBadge { number: row.number; stepState: row.stepState; Layout.alignment: Qt.AlignHCenter }
            Rectangle {
                visible: !row.isLast
                implicitWidth: 2
                Layout.minimumHeight: 22
                Layout.fillHeight: true
                Layout.alignment: Qt.AlignHCenter
                color: row.stepState === "done" ? root.tint(root.green, 0.6) : root.tint(pal.windowText, 0.2)
                Behavior on color { ColorAnimation { duration: 450 } }
            }
        }
        ColumnLayout {
            spacing: 3
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            Layout.bottomMargin: row.isLast ? 0 : 14
            Label {
                objectName: "stepTitle"
                text: row.title
                font.weight: Font.DemiBold
                color: row.stepState === "waiting" ? root.secondary : pal.windowText
            }
            Label {
                objectName: "stepDetail"
                text: row.detail
                color: root.secondary
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            ColumnLayout { id: extraContent; Layout.fillWidth: true }
        }
    }

    component DriveGlyph: Item {
        id: glyph
        property bool active
        implicitWidth: 52
        implicitHeight: 52
        property real lift: 0
        // The glyph floats up and down by 2 points.
        SequentialAnimation on lift {
            loops: Animation.Infinite
            NumberAnimation { from: 0; to: -2; duration: 2200; easing.type: Easing.InOutQuad }
            NumberAnimation { from: -2; to: 0; duration: 2200; easing.type: Easing.InOutQuad }
        }
        Rectangle {
            // Shadow: deeper while lifted.
            x: 2; width: parent.width - 4; height: parent.height
            y: glyph.lift + 2 - glyph.lift * 2
            radius: 14
            color: root.tint(root.accent, 0.35)
        }
        Rectangle {
            objectName: "driveGlyph"
            width: parent.width; height: parent.height
            y: glyph.lift
            radius: 14
            gradient: Gradient {
                GradientStop { position: 0; color: root.tint(root.accent, 0.9) }
                GradientStop { position: 1; color: root.tint(root.accent, 0.6) }
            }
            DriveSetupSymbol {
                id: driveSymbol
                anchors.centerIn: parent
                name: "drive"
                size: 28
                // Pulses until the drive is ready.
                SequentialAnimation on opacity {
                    running: !glyph.active
                    loops: Animation.Infinite
                    NumberAnimation { to: 0.45; duration: 900; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1; duration: 900; easing.type: Easing.InOutQuad }
                    onRunningChanged: if (!running) driveSymbol.opacity = 1
                }
            }
        }
    }

    component ToggleMock: Rectangle {
        id: mock
        objectName: "toggleMock"
        property bool on: setup.toggleOn
        Accessible.name: qsTr("Switch Vantrel Tavisk on under File Providers")
        implicitHeight: mockRow.implicitHeight + 20
        Layout.fillWidth: true
        radius: 9
        color: pal.window
        border.color: root.tint(pal.windowText, 0.08)
        RowLayout {
            id: mockRow
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 10
            DriveSetupSymbol { name: "drive"; color: root.accent; size: 22; Layout.preferredWidth: 28 }
            ColumnLayout {
                spacing: 1
                Label { text: qsTr("Vantrel Tavisk"); font.weight: Font.Medium }
                Label { text: qsTr("File Providers"); color: root.secondary; font.pixelSize: 11 }
            }
            Item { Layout.fillWidth: true }
            Item {
                implicitWidth: 38
                implicitHeight: 22
                Rectangle {
                    objectName: "mockSwitch"
                    anchors.fill: parent
                    radius: height / 2
                    color: mock.on ? root.accent : root.tint(pal.windowText, 0.3)
                    Behavior on color { ColorAnimation { duration: 350 } }
                    Rectangle {
                        width: parent.height - 4; height: width; radius: width / 2
                        y: 2
                        x: mock.on ? parent.width - width - 2 : 2
                        color: "white"
                        border.color: Qt.rgba(0, 0, 0, 0.2)
                        Behavior on x { NumberAnimation { duration: 350; easing.type: Easing.OutBack; easing.overshoot: 1.2 } }
                    }
                }
                DriveSetupSymbol {
                    name: "cursorarrow"
                    size: 15
                    x: mock.on ? 10 : 22
                    y: mock.on ? 9 : 16
                    opacity: mock.on ? 1 : 0.6
                    Behavior on x { NumberAnimation { duration: 350; easing.type: Easing.OutBack; easing.overshoot: 1.2 } }
                    Behavior on y { NumberAnimation { duration: 350; easing.type: Easing.OutBack; easing.overshoot: 1.2 } }
                }
            }
        }
    }

    component AllowCard: Rectangle {
        id: card
        objectName: "allowCard"
        implicitHeight: cardColumn.implicitHeight + 32
        Layout.topMargin: 10
        radius: 12
        color: pal.base
        border.width: 1
        border.color: root.tint(root.accent, 0.35)
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 16
            spacing: 14
            ToggleMock {}
            Label {
                objectName: "allowText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: setup.openedSettings ? Text.MarkdownText : Text.PlainText
                text: setup.openedSettings
                      ? qsTr("In System Settings, find **Vantrel Tavisk** under File Providers and switch it on. This window updates the moment you do.")
                      : qsTr("macOS asks you to allow new cloud drives once.") + " "
                        + qsTr("Other well-known cloud-drive apps ask for the very same switch.")
            }
            RowLayout {
                spacing: 10
                Button {
                    id: settingsButton
                    objectName: "openSystemSettings"
                    text: setup.openedSettings ? qsTr("Open System Settings again") : qsTr("Open System Settings")
                    highlighted: true // the default button
                    padding: 10
                    contentItem: RowLayout {
                        spacing: 6
                        DriveSetupSymbol { name: "gearshape"; size: 16; color: settingsButton.palette.buttonText }
                        Label { text: settingsButton.text; color: settingsButton.palette.buttonText }
                    }
                    onClicked: setup.openSystemSettings()
                }
                RowLayout {
                    objectName: "waitingForSwitch"
                    spacing: 6
                    visible: setup.openedSettings
                    opacity: visible ? 1 : 0
                    transform: Translate { x: setup.openedSettings ? 0 : -12; Behavior on x { NumberAnimation { duration: 250; easing.type: Easing.OutQuad } } }
                    Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }
                    BusyIndicator { running: parent.visible; implicitWidth: 18; implicitHeight: 18 }
                    Label { objectName: "waitingText"; text: qsTr("Waiting for the switch\u2026"); color: root.secondary }
                }
            }
        }
    }

    component SuccessView: ColumnLayout {
        id: successView
        property var orgNames: []
        property bool burst: false
        spacing: 18
        onVisibleChanged: if (visible) burst = true
        Component.onCompleted: if (visible) burst = true

        Item {
            objectName: "successBadge"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            implicitWidth: 72
            implicitHeight: 72
            Repeater {
                model: 3
                Rectangle {
                    required property int index
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: root.tint(root.green, 0.35)
                    scale: successView.burst ? 1.6 + 0.35 * index : 0.8
                    opacity: successView.burst ? 0 : 0.8
                    Behavior on scale { SequentialAnimation { PauseAnimation { duration: 120 * index } NumberAnimation { duration: 1100; easing.type: Easing.OutQuad } } }
                    Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 120 * index } NumberAnimation { duration: 1100; easing.type: Easing.OutQuad } } }
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: root.green
                DriveSetupSymbol {
                    id: bigCheck
                    anchors.centerIn: parent
                    name: "checkmark"
                    size: 36
                    weight: 2.4
                }
                // A bounce when the burst goes off.
                SequentialAnimation {
                    running: successView.burst
                    NumberAnimation { target: bigCheck; property: "scale"; to: 1.25; duration: 180; easing.type: Easing.OutQuad }
                    NumberAnimation { target: bigCheck; property: "scale"; to: 1; duration: 320; easing.type: Easing.OutBack }
                }
            }
        }

        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Label {
                objectName: "successTitle"
                text: qsTr("You're all set")
                font.pixelSize: 20
                font.weight: Font.DemiBold
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                objectName: "successText"
                text: setup.successText
                color: root.secondary
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Label {
                objectName: "successNote"
                text: qsTr("Files download only when you open them, so they take no space until you need them.")
                color: root.secondary
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }

        RowLayout {
            spacing: 10
            Layout.alignment: Qt.AlignHCenter
            Button {
                objectName: "done"
                text: qsTr("Done")
                padding: 10
                onClicked: setup.done()
            }
            Button {
                objectName: "openInFinder"
                text: qsTr("Open in Finder")
                highlighted: true // the default button
                padding: 10
                onClicked: setup.openInFinder()
            }
        }
    }
}

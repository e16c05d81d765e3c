// The harness with this process as the app: the shared drive model with user defaults of its
// own, reaching the daemon's drives over D-Bus. For tests that link the drive model.
#pragma once

#include "fileprovider/DBusDomainService.h"
#include "tests/fileproviderd/DriveHarness.h"
#include "drive/DriveModel.h"
#include "defaults/UserDefaults.h"

#include <QDBusConnection>

class DriveModelTestBase : public DriveTestBase {
protected:
    // Where the app's calls to the daemon go.
    enum class DaemonBus {
        // The harness's own bus, over a connection of this process's.
        own,
        // This test's session bus, where the desktop's services are, as on a desktop.
        session,
    };

    QTemporaryDir m_defaults;

    static DriveModel &model() { return DriveModel::shared(); }

    // From initTestCase: the run, the app's defaults (in `defaultsFile`, else in m_defaults),
    // nobody signed in when `signedOut`, and the daemon serving on `bus`.
    void startModelRun(DaemonBus bus, bool signedOut, const QString &defaultsFile = {})
    {
        CHECKED(startRun());
        if (bus == DaemonBus::session) {
            m_busAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
            QVERIFY(!m_busAddress.isEmpty());
        }
        QVERIFY(!defaultsFile.isEmpty() || m_defaults.isValid());
        UserDefaults::setStandardForTesting(
            std::make_shared<UserDefaults>(defaultsFile.isEmpty() ? m_defaults.filePath(QStringLiteral("app.json")) : defaultsFile));
        // The harness signed in for its own checks.
        if (signedOut)
            CHECKED(runTask(SessionStore::shared().clearSession()));
        m_home = std::make_unique<QTemporaryDir>();
        CHECKED(startDaemon());
        const QDBusConnection connection = bus == DaemonBus::own
            ? QDBusConnection::connectToBus(m_busAddress, QStringLiteral("app"))
            : QDBusConnection::sessionBus();
        QVERIFY(connection.isConnected());
        fp::setDomainService(fp::DBusDomainService::create(connection));
    }

    // From cleanupTestCase, after the test's own objects that use the model are gone.
    void stopModelRun()
    {
        if (QTest::currentTestFailed() && m_home)
            qWarning("daemon log:\n%s", qPrintable(daemonLog()));
        model().setSession(std::nullopt);
        model().updateNudges();
        fp::setDomainService(nullptr);
        stopRun();
        UserDefaults::setStandardForTesting(nullptr);
    }

    // The model's own sign-in as the demo user.
    void signInDemo()
    {
        CHECKED(runTask(model().signIn(demoEmail, m_password)));
        QVERIFY2(model().session(), qPrintable(model().status()));
    }

    // The organization's drive turned on through the model, and mounted.
    void turnDriveOn()
    {
        CHECKED(runTask(model().setOrganization(m_org, orgName, true)));
        QVERIFY2(model().connected().contains(m_org), qPrintable(model().status()));
        CHECKED(waitForDomain());
    }
};

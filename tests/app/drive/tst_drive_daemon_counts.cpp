// The drive model's upload and download counts read from a daemon over D-Bus: a stand-in
// daemon on a bus of this test's own, which can hold or refuse its answers and give its name
// to a new owner. The app's event loop must keep running while the daemon is slow, a count
// that was never told must not pass for zero, and a new daemon's counts replace the old one's.
#include "tests/support/Checked.h"
#include "tests/support/PrivateBus.h"
#include "fileprovider/DBusDomainService.h"
#include "fileprovider/DBusNames.h"
#include "drive/DriveModel.h"
#include "tests/support/FakeClock.h"
#include "tests/app/drive/RealtimeTestSupport.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <atomic>

using namespace vt;
using namespace vt::test;

namespace {

const QString ellipsis(QChar(0x2026));

// Plays the daemon's manager for one domain, "o1", on a thread of its own, so that it answers
// whatever the test's thread is doing.
class StandInDaemon : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantrel.tavisk.FileProvider.Manager")
public:
    // Set before it is put on the bus.
    qint64 uploadsLeft = 0;
    qint64 downloadsLeft = 0;
    int heldAnswers = 0; // the first this many progress answers wait `holdMs`
    int holdMs = 10000;
    bool refuseProgress = false;

    // Read by the test's thread.
    std::atomic<int> progressAsked{0};
    std::atomic<int> progressAnswered{0};
    std::atomic<int> removals{0};

public slots:
    QString ListDomains() { return QStringLiteral(R"([{"identifier":"o1","displayName":"Alpha","userEnabled":true}])"); }
    QVariantMap GlobalProgress(const QString &, const QString &kind)
    {
        ++progressAsked;
        if (refuseProgress) {
            sendErrorReply(QDBusError::Failed, QStringLiteral("the stand-in refuses"));
            return {};
        }
        const qint64 left = kind == QLatin1String("uploading") ? uploadsLeft : downloadsLeft;
        const QVariantMap counts{{QStringLiteral("totalUnitCount"), left},
                                 {QStringLiteral("completedUnitCount"), qint64(0)},
                                 {QStringLiteral("fileTotalCount"), left},
                                 {QStringLiteral("fileCompletedCount"), qint64(0)}};
        if (heldAnswers <= 0) {
            ++progressAnswered;
            return counts;
        }
        --heldAnswers;
        setDelayedReply(true);
        const QDBusMessage reply = message().createReply(QVariant(counts));
        QDBusConnection bus = connection();
        QTimer::singleShot(holdMs, this, [this, bus, reply]() mutable {
            bus.send(reply);
            ++progressAnswered;
        });
        return {};
    }
    QString RemoveDomain(const QString &, int)
    {
        ++removals;
        return {};
    }
    void SignalEnumerator(const QString &, const QString &) {}
    void SignalErrorResolved(const QString &, const QString &, int) {}

signals:
    void DomainsChanged();
    void GlobalProgressChanged(const QString &identifier, const QString &kind, const QVariantMap &progress);
};

// A stand-in with its own connection and thread; owns the daemon's name from start() on.
class StandIn {
public:
    StandIn(const QString &busAddress, const QString &connectionName) : m_connectionName(connectionName)
    {
        m_thread.start();
        daemon = new StandInDaemon;
        daemon->moveToThread(&m_thread);
        m_address = busAddress;
    }
    ~StandIn()
    {
        stop();
        QMetaObject::invokeMethod(daemon, &QObject::deleteLater);
        m_thread.quit();
        m_thread.wait();
    }
    // Registers on the stand-in's thread, where its calls are then answered.
    bool start()
    {
        bool ok = false;
        QMetaObject::invokeMethod(
            daemon,
            [this, &ok] {
                QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_connectionName);
                ok = bus.isConnected()
                     && bus.registerObject(QString::fromLatin1(fp::dbus::objectPath), daemon, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
                     && bus.registerService(QString::fromLatin1(fp::dbus::serviceName));
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }
    // Gives up the name and leaves the bus.
    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        QMetaObject::invokeMethod(
            daemon,
            [this] {
                QDBusConnection bus(m_connectionName);
                bus.unregisterService(QString::fromLatin1(fp::dbus::serviceName));
                bus.unregisterObject(QString::fromLatin1(fp::dbus::objectPath));
                QDBusConnection::disconnectFromBus(m_connectionName);
            },
            Qt::BlockingQueuedConnection);
    }

    StandInDaemon *daemon;

private:
    QThread m_thread;
    QString m_address;
    QString m_connectionName;
    bool m_stopped = false;
};

StoredSession someSession()
{
    StoredSession s;
    s.accessToken = QStringLiteral("access");
    s.refreshToken = QStringLiteral("refresh");
    s.userId = QStringLiteral("user-1");
    s.expiresAt = QDateTime::currentDateTimeUtc().addDays(1);
    return s;
}

} // namespace

class TstDriveDaemonCounts : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime::currentDateTimeUtc()};
    FixedRandom m_random{0};
    std::unique_ptr<FakeChannels> m_channels;
    std::unique_ptr<TempContainer> m_container;
    std::unique_ptr<QProcess> m_bus;
    QString m_busAddress;
    int m_connections = 0;
    std::unique_ptr<StandIn> m_daemon;
    DriveModel *m_model = nullptr;
    std::vector<std::shared_ptr<QCoro::Task<void>>> m_pending;

    DriveModel &model() { return *m_model; }

    template<typename T>
    std::shared_ptr<Outcome<T>> later(QCoro::Task<T> task)
    {
        auto out = std::make_shared<Outcome<T>>();
        m_pending.push_back(std::make_shared<QCoro::Task<void>>(captureInto(std::move(task), out)));
        return out;
    }
    // The daemon as the test sets it up, then on the bus.
    StandInDaemon &daemon(std::function<void(StandInDaemon &)> setUp = {})
    {
        m_daemon = std::make_unique<StandIn>(m_busAddress, QStringLiteral("stand-in-%1").arg(++m_connections));
        if (setUp)
            setUp(*m_daemon->daemon);
        [&] { QVERIFY(m_daemon->start()); }();
        return *m_daemon->daemon;
    }
    // The app's client of the daemon, with nothing read yet.
    void connectApp()
    {
        const QDBusConnection bus = QDBusConnection::connectToBus(m_busAddress, QStringLiteral("app-%1").arg(++m_connections));
        QVERIFY(bus.isConnected());
        fp::setDomainService(fp::DBusDomainService::create(bus));
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("no dbus-daemon");
        m_clock.install();
        RandomSource::setShared(&m_random);
        CHECKED(vt::test::startPrivateBus(m_bus, m_busAddress));
    }
    void cleanupTestCase()
    {
        if (m_bus) {
            m_bus->terminate();
            m_bus->waitForFinished(10000);
        }
        RandomSource::setShared(nullptr);
    }
    void init()
    {
        m_container = std::make_unique<TempContainer>();
        m_channels = std::make_unique<FakeChannels>(m_clock);
        RealtimeEnvironment env;
        env.clock = &m_clock;
        env.random = &m_random;
        env.connect = m_channels->factory();
        env.url = QUrl(QStringLiteral("wss://realtime.test/socket"));
        env.deviceId = QStringLiteral("this-device");
        m_model = new DriveModel(env);
        DriveModel::setSharedForTesting(m_model);
        m_model->setSession(someSession());
    }
    void cleanup()
    {
        m_model->setSession(std::nullopt);
        m_model->updateNudges();
        fp::setDomainService(nullptr);
        m_daemon.reset();
        DriveModel::setSharedForTesting(nullptr);
        delete m_model;
        m_model = nullptr;
        FakeClock::settle();
        m_container.reset();
    }

    // The daemon holds its first answers for 10 s: the app's loop runs on, and the menu line
    // shows the uploads once they come.
    void aSlowDaemonHoldsNothingUp()
    {
        StandInDaemon &d = daemon([](StandInDaemon &d) {
            d.uploadsLeft = 3;
            d.heldAnswers = 2;
        });
        CHECKED(connectApp());
        int beatsWhileAllHeld = 0;
        QTimer beat;
        beat.setInterval(20);
        connect(&beat, &QTimer::timeout, this, [&] {
            if (d.progressAsked == 2 && d.progressAnswered == 0)
                ++beatsWhileAllHeld;
        });
        beat.start();
        auto refreshed = later(model().refreshDomains());
        QTRY_VERIFY_WITH_TIMEOUT(refreshed->done, 30000);
        QCOMPARE(model().connected(), QSet<QString>{"o1"});
        QCOMPARE(model().menuStatusLine(), QStringLiteral("Drive is on"));
        QTRY_VERIFY_WITH_TIMEOUT(d.progressAnswered == 2, 30000);
        QVERIFY2(beatsWhileAllHeld >= 2, qPrintable(QString::number(beatsWhileAllHeld)));
        QTRY_COMPARE_WITH_TIMEOUT(model().menuStatusLine(), QStringLiteral("Uploading 3 files") + ellipsis, 10000);
        QCOMPARE(model().uploadingFiles(), 3);
    }

    // Turning the drive off while the count is not known asks first, as with unsent files.
    void anUnknownCountAsksBeforeRemoving_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("the answer has not come") << false;
        QTest::newRow("the read failed") << true;
    }
    void anUnknownCountAsksBeforeRemoving()
    {
        QFETCH(bool, refused);
        StandInDaemon &d = daemon([refused](StandInDaemon &d) {
            d.refuseProgress = refused;
            d.heldAnswers = refused ? 0 : 100;
        });
        CHECKED(connectApp());
        auto refreshed = later(model().refreshDomains());
        QTRY_VERIFY_WITH_TIMEOUT(refreshed->done, 30000);
        if (refused) {
            QTRY_COMPARE_WITH_TIMEOUT(d.progressAsked.load(), 2, 30000);
            // One more call to the daemon: its answer comes after the refusals, which the
            // client has then taken in.
            auto again = later(model().refreshDomains());
            QTRY_VERIFY_WITH_TIMEOUT(again->done, 30000);
        }
        auto turnedOff = later(model().setOrganization("o1", "Alpha", false));
        QTRY_VERIFY_WITH_TIMEOUT(turnedOff->done, 30000);
        QVERIFY(model().pendingRemoval());
        QCOMPARE(model().pendingRemoval()->org->id, QStringLiteral("o1"));
        QVERIFY(!model().pendingRemoval()->countKnown);
        QCOMPARE(model().pendingRemoval()->unsentFiles, 1);
        QCOMPARE(d.removals.load(), 0);
        // A failed read is not kept: the removal asked the daemon again.
        if (refused)
            QTRY_COMPARE_WITH_TIMEOUT(d.progressAsked.load(), 3, 30000);

        // The sign-out asks the same way; confirmed, it goes ahead.
        model().setPendingRemoval(std::nullopt);
        auto signedOut = later(model().signOut());
        QTRY_VERIFY_WITH_TIMEOUT(signedOut->done, 30000);
        QVERIFY(model().pendingRemoval());
        QVERIFY(!model().pendingRemoval()->org);
        QVERIFY(!model().pendingRemoval()->countKnown);
        QCOMPARE(d.removals.load(), 0);
        QVERIFY(model().session());
        auto confirmed = later(model().confirmPendingRemoval());
        QTRY_VERIFY_WITH_TIMEOUT(confirmed->done, 30000);
        QCOMPARE(d.removals.load(), 1);
        QVERIFY(!model().session());
    }

    // A new owner of the daemon's name brings counts of its own: they replace the old ones.
    void aNewDaemonsCountsReplaceTheOldOnes()
    {
        StandInDaemon &first = daemon([](StandInDaemon &d) {
            d.uploadsLeft = 3;
            d.downloadsLeft = 2;
        });
        CHECKED(connectApp());
        auto refreshed = later(model().refreshDomains());
        QTRY_VERIFY_WITH_TIMEOUT(refreshed->done, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(model().uploadingFiles(), 3, 10000);
        QCOMPARE(model().downloadingFiles(), 2);
        QCOMPARE(first.progressAsked.load(), 2);

        // The first one goes; until another comes the count is unknown, and the eye keeps
        // what it last saw.
        m_daemon->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!unsentUploads(fp::Domain("o1", "Alpha")), 10000);
        QCOMPARE(model().uploadingFiles(), 3);

        auto replaced = std::move(m_daemon);
        daemon([](StandInDaemon &d) {
            d.uploadsLeft = 5;
            d.downloadsLeft = 0;
        });
        QTRY_COMPARE_WITH_TIMEOUT(model().uploadingFiles(), 5, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(model().downloadingFiles(), 0, 10000);
        QCOMPARE(model().menuStatusLine(), QStringLiteral("Uploading 5 files") + ellipsis);
        QCOMPARE(unsentUploads(fp::Domain("o1", "Alpha")), std::optional<qint64>(5));
    }
};

VT_TEST_MAIN(TstDriveDaemonCounts)
#include "tst_drive_daemon_counts.moc"

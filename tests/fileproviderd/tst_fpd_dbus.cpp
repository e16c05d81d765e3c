// The manager over D-Bus: the daemon's service and the app's client, on a private session bus.
#include "fileproviderd/Daemon.h"
#include "fileprovider/DBusDomainService.h"
#include "fileprovider/DBusNames.h"
#include "tests/fileproviderd/FakeDrive.h"
#include "tests/support/TestMain.h"

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace vt::fp;
using namespace vt::fpd;
using namespace vt::fpd::test;

// A second process: the temporary folder and the unsent count of a domain, one per line.
VT_CHILD_ROLE(blockingCalls)
{
    // The child joins the session bus as an ordinary client. The domain is built from its
    // identifier alone, with an empty display name, because the identifier is what the parent
    // passes as the argument.
    auto client = DBusDomainService::create(QDBusConnection::sessionBus());
    auto manager = client->managerFor(Domain(args.value(0), {}));
    QTextStream out(stdout);
    try {
        // The call blocks and reports failure by throwing. Path and error each take exactly one
        // line, so the parent finds the count at index 1 in both cases.
        out << manager->temporaryDirectoryURL().toLocalFile() << "\n";
    } catch (const Error &e) {
        out << "error " << e.code() << "\n";
    }
    // The count is read in the background: told once the progress is no longer indeterminate.
    auto uploads = manager->globalProgress(ProgressKind::uploading);
    // A negative total means the count has not arrived yet. Each turn of the loop handles events
    // for at most 100 ms, so the deadline is looked at again even when the bus is quiet.
    QDeadlineTimer deadline(20000);
    while (uploads->totalUnitCount() < 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // Unsent is total minus completed, and a count that is absent reads as 0: a total of 1 with
    // nothing completed prints "unsent 1".
    out << "unsent " << (uploads->fileTotalCount().value_or(0) - uploads->fileCompletedCount().value_or(0)) << "\n";
    return 0;
}

// Keeps the arguments of every signal it hears.
class Ear : public QObject {
    Q_OBJECT
public:
    // Borrowed from the test, and must be set before the slot is connected, since hear() uses it
    // without a check.
    QList<QVariantList> *heard = nullptr;
public slots:
    // Taking the whole message lets the slot keep the arguments as they arrived, whatever types
    // the signal carries.
    void hear(const QDBusMessage &m) { heard->append(m.arguments()); }
};

// Daemon and client both live in this process but speak over separate bus connections. Tests
// change the system through the client and check the result directly in the daemon's host and the
// fake server. Each test gets its own folder, server, daemon and client, so domains and counts
// don't carry over.
class TstFpdDbus : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Plays the server. The test and the extensions share this one object, so a file put here or a
    // failure queued here is what the daemon meets next.
    std::shared_ptr<Drive> m_drive;
    std::unique_ptr<Daemon> m_daemon;
    std::shared_ptr<DBusDomainService> m_client;

    // Turns a callback call into a plain return value. `start` gets the callback to pass on, and
    // the event loop then runs until it fires or ten seconds pass. The loop has to run because the
    // daemon answering the call lives in this same process.
    template<typename T>
    static T wait(std::function<void(std::function<void(T)>)> start)
    {
        std::optional<T> result;
        start([&](T value) { result = std::move(value); });
        // The QTRY macros leave the enclosing function with a bare return, which a function
        // returning T can't contain, hence the void lambda. A timeout is recorded as a test
        // failure there, and the caller then gets a default T.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000); }();
        return result.value_or(T{});
    }
    QList<Domain> domains()
    {
        using R = std::pair<QList<Domain>, OptionalError>;
        return wait<R>([&](auto done) { m_client->getDomains([done](QList<Domain> d, OptionalError e) { done({d, e}); }); }).first;
    }
    OptionalError add(const QString &id, const QString &name)
    {
        // An empty OptionalError means success, so callers write QVERIFY(!add(...)).
        return wait<OptionalError>([&](auto done) { m_client->addDomain(Domain(id, name), done); });
    }

    static QDBusConnection clientBus()
    {
        // Qt keeps connections by name: this one is distinct from sessionBus(), and asking again
        // under the same name gives the same connection, which the client and the listener in the
        // last test therefore share.
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tst-client"));
    }

private slots:
    void initTestCase()
    {
        // The variable is checked first, so without it no connection is tried. A skip here skips
        // all the tests of the class.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || !QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus: run under dbus-run-session");
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_drive = std::make_shared<Drive>();
        m_drive->tempDir = m_dir->path();
        m_drive->put({QStringLiteral("a1"), QString(), QStringLiteral("readme.txt"), false, QByteArray("hi")});
        // A local copy, so that the lambdas capture the pointer by value. An extension made later,
        // as when a domain is enabled or added again, still works on the same fake server.
        auto drive = m_drive;
        // Folders are tested with the mount; here only the manager matters.
        m_daemon = std::make_unique<Daemon>(Daemon::Options{m_dir->path() + QStringLiteral("/state"), m_dir->path() + QStringLiteral("/mnt"), false},
                                            [drive](std::shared_ptr<InProcessSystem>) {
                                                return [drive](const Domain &d) { return std::make_shared<DriveExtension>(d, drive); };
                                            });
        QString why;
        QVERIFY2(m_daemon->start(QDBusConnection::sessionBus(), true, &why), qPrintable(why));
        // The app is another process: its own connection to the bus.
        m_client = DBusDomainService::create(clientBus());
    }

    void cleanup()
    {
        // The client goes before the daemon it talks to. sessionBus() is shared by the whole
        // process and outlives the daemon, so the name is given up explicitly for the next init()
        // to claim.
        m_client.reset();
        m_daemon.reset();
        QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(dbus::serviceName));
    }

    void addListEnableAndRemove()
    {
        QVERIFY(domains().isEmpty());
        QVERIFY(!add(QStringLiteral("org-1"), QStringLiteral("Org One")));
        const auto list = domains();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].identifier(), QStringLiteral("org-1"));
        QCOMPARE(list[0].displayName(), QStringLiteral("Org One"));
        QVERIFY(list[0].userEnabled());
        // The domain's extension runs and snapshots the working set.
        QTRY_VERIFY(m_daemon->host()->item(QStringLiteral("org-1"), ItemIdentifier(QStringLiteral("a1"))));

        QVERIFY(!wait<OptionalError>([&](auto done) { m_client->setUserEnabled(QStringLiteral("org-1"), false, done); }));
        QVERIFY(!domains()[0].userEnabled());
        // A disabled domain stays in the client's list, marked as disabled, but leaves the host.
        // Enabling it brings it back there under the same identifier.
        QTRY_VERIFY(m_daemon->host()->domainIdentifiers().isEmpty());
        QVERIFY(!wait<OptionalError>([&](auto done) { m_client->setUserEnabled(QStringLiteral("org-1"), true, done); }));
        QTRY_COMPARE(m_daemon->host()->domainIdentifiers(), QStringList{QStringLiteral("org-1")});

        using R = std::pair<std::optional<QUrl>, OptionalError>;
        const auto removed = wait<R>([&](auto done) {
            m_client->removeDomain(Domain(QStringLiteral("org-1"), {}), RemoveDomainMode::preserveDirtyUserData,
                                   [done](std::optional<QUrl> u, OptionalError e) { done({u, e}); });
        });
        QVERIFY(!removed.second);
        QVERIFY(!removed.first); // nothing was waiting to be sent
        QVERIFY(domains().isEmpty());
        const auto again = wait<R>([&](auto done) {
            m_client->removeDomain(Domain(QStringLiteral("org-1"), {}), RemoveDomainMode::preserveDirtyUserData,
                                   [done](std::optional<QUrl> u, OptionalError e) { done({u, e}); });
        });
        // Removal is not idempotent: a second one answers domainNotFound.
        QVERIFY(again.second);
        QVERIFY(again.second->is(ErrorCode::domainNotFound));
    }

    void managerCallsReachTheSystem()
    {
        QVERIFY(!add(QStringLiteral("org-1"), QStringLiteral("Org One")));
        // Waits until the first snapshot has an anchor. Were the new file put on the server
        // earlier, that snapshot could pick it up and the signal would prove nothing.
        QTRY_VERIFY(m_daemon->host()->isIdle(QStringLiteral("org-1")) && m_daemon->host()->syncAnchor(QStringLiteral("org-1")));
        auto manager = m_client->managerFor(Domain(QStringLiteral("org-1"), QStringLiteral("Org One")));
        QVERIFY(manager);

        // A signal makes the working set report what changed on the server.
        m_drive->put({QStringLiteral("n1"), QString(), QStringLiteral("new.txt"), false, QByteArray("n")});
        QVERIFY(!wait<OptionalError>([&](auto done) { manager->signalEnumerator(ItemIdentifier::workingSet(), done); }));
        QTRY_VERIFY(m_daemon->host()->item(QStringLiteral("org-1"), ItemIdentifier(QStringLiteral("n1"))));

        // Forgets the calls recorded so far, so that the size and the indexes below count just the
        // next two.
        m_daemon->system()->clearCalls();
        QVERIFY(!wait<OptionalError>([&](auto done) { manager->signalErrorResolved(Error(ErrorCode::notAuthenticated), done); }));
        QVERIFY(!wait<OptionalError>([&](auto done) { manager->reimportItems(ItemIdentifier::rootContainer(), done); }));
        const auto calls = m_daemon->system()->calls();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].kind, ManagerCall::signalErrorResolved);
        // The error crosses the bus as a code and a domain, and both must arrive: notAuthenticated
        // is -1000 in the file provider domain.
        QCOMPARE(calls[0].errorCode, -1000);
        QCOMPARE(calls[0].errorDomain, QString::fromLatin1(fileProviderErrorDomain));
        QCOMPARE(calls[1].kind, ManagerCall::reimportItems);
        QCOMPARE(calls[1].item, ItemIdentifier::rootContainer());

        using U = std::pair<std::optional<QUrl>, OptionalError>;
        const auto url = wait<U>([&](auto done) {
            manager->getUserVisibleURL(ItemIdentifier(QStringLiteral("a1")), [done](std::optional<QUrl> u, OptionalError e) { done({u, e}); });
        });
        QVERIFY(!url.second);
        // Under the drive's display name.
        QCOMPARE(url.first->toLocalFile(), m_dir->path() + QStringLiteral("/mnt/Org One/readme.txt"));
        const auto missing = wait<U>([&](auto done) {
            manager->getUserVisibleURL(ItemIdentifier(QStringLiteral("nope")), [done](std::optional<QUrl> u, OptionalError e) { done({u, e}); });
        });
        QVERIFY(missing.second && missing.second->is(ErrorCode::noSuchItem));

        // Calls that block wait for the daemon in another process: the app's case.
        auto child = vt::test::startChild(QStringLiteral("blockingCalls"), {QStringLiteral("org-1")});
        // Waiting on the spy keeps this process's event loop running, which the daemon needs to
        // answer the child. A plain blocking wait would leave both sides stuck until a timeout.
        QSignalSpy finished(child.get(), &QProcess::finished);
        QVERIFY(finished.wait(20000));
        const QList<QByteArray> lines = child->readAllStandardOutput().split('\n');
        QCOMPARE(child->exitCode(), 0);
        QCOMPARE(lines.value(0), QFile::encodeName(m_daemon->system()->domainStateDirectory(QStringLiteral("org-1")) + QStringLiteral("/tmp")));
        QCOMPARE(lines.value(1), QByteArray("unsent 0"));
    }

    void globalProgressFollowsTheDaemon()
    {
        QVERIFY(!add(QStringLiteral("org-1"), QStringLiteral("Org One")));
        QTRY_VERIFY(m_daemon->host()->isIdle(QStringLiteral("org-1")));
        auto manager = m_client->managerFor(Domain(QStringLiteral("org-1"), QStringLiteral("Org One")));
        // This one object is kept through the whole test: later checks read it again without
        // asking the manager anew, so its counts must follow the daemon by themselves.
        auto uploads = manager->globalProgress(ProgressKind::uploading);
        QCOMPARE(uploads->fileTotalCount().value_or(0) - uploads->fileCompletedCount().value_or(0), 0);

        // A save the server cannot take yet is one unsent file, seen by the client at once.
        m_drive->createFailures = {Error(ErrorCode::serverUnreachable)};
        const int createsBefore = m_drive->creates;
        // A save is written to a path the host hands out and closed, so its bytes are on disk,
        // before commitFile takes it over. "k1" is the key by which isSending() finds it later.
        const QString staged = m_daemon->host()->newStagingPath(QStringLiteral("org-1"));
        QFile f(staged);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("later");
        f.close();
        m_daemon->host()->commitFile(QStringLiteral("org-1"), QStringLiteral("k1"), ItemIdentifier::rootContainer(),
                                     QStringLiteral("later.txt"), std::nullopt, staged, [](auto, auto) {});
        QTRY_COMPARE(uploads->fileTotalCount().value_or(0) - uploads->fileCompletedCount().value_or(0), 1);
        // Another process reads the same count when it first asks.
        auto child = vt::test::startChild(QStringLiteral("blockingCalls"), {QStringLiteral("org-1")});
        QSignalSpy finished(child.get(), &QProcess::finished);
        QVERIFY(finished.wait(20000));
        const QByteArray said = child->readAllStandardOutput();
        QVERIFY2(said.split('\n').value(1) == "unsent 1", said + child->readAllStandardError());

        // Resolving the error sends it again (after the first attempt, which saves wait a moment
        // for); the count goes back to zero.
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->creates > createsBefore, 30000);
        // The counter rises when an attempt is made, not when it has ended. Resolving the error
        // makes sense once the attempt has failed, so the test waits for that too.
        QTRY_VERIFY_WITH_TIMEOUT(!m_daemon->host()->isSending(QStringLiteral("org-1"), QStringLiteral("k1")), 30000);
        QVERIFY(!wait<OptionalError>([&](auto done) { manager->signalErrorResolved(Error(ErrorCode::serverUnreachable), done); }));
        QTRY_VERIFY(m_drive->byName(QStringLiteral("later.txt")));
        QTRY_COMPARE(uploads->fileTotalCount().value_or(0) - uploads->fileCompletedCount().value_or(0), 0);

        // Removing with unsent files answers the folder that keeps them.
        m_drive->createFailures = {Error(ErrorCode::serverUnreachable)};
        const QString staged2 = m_daemon->host()->newStagingPath(QStringLiteral("org-1"));
        QFile g(staged2);
        QVERIFY(g.open(QIODevice::WriteOnly));
        g.write("unsent");
        g.close();
        m_daemon->host()->commitFile(QStringLiteral("org-1"), QStringLiteral("k2"), ItemIdentifier::rootContainer(),
                                     QStringLiteral("unsent.txt"), std::nullopt, staged2, [](auto, auto) {});
        // Attempt 1 failed for later.txt, attempt 2 sent it after the error was resolved, and
        // attempt 3 is the failing one for unsent.txt.
        QTRY_COMPARE(m_drive->creates, 3);
        QTRY_COMPARE(m_daemon->host()->pendingChanges(QStringLiteral("org-1")).size(), 1);
        using R = std::pair<std::optional<QUrl>, OptionalError>;
        const auto removed = wait<R>([&](auto done) {
            m_client->removeDomain(Domain(QStringLiteral("org-1"), {}), RemoveDomainMode::preserveDirtyUserData,
                                   [done](std::optional<QUrl> u, OptionalError e) { done({u, e}); });
        });
        QVERIFY(removed.first);
        QFile kept(removed.first->toLocalFile() + QStringLiteral("/unsent.txt"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("unsent"));

        // The count the client holds belongs to the removed domain, not to one added again
        // under the same identifier.
        QTRY_COMPARE(uploads->fileTotalCount().value_or(0) - uploads->fileCompletedCount().value_or(0), 0);
        m_drive->createFailures.clear();
        QVERIFY(!add(QStringLiteral("org-1"), QStringLiteral("Org One")));
        QTRY_VERIFY(m_daemon->host()->isIdle(QStringLiteral("org-1")));
        auto again = m_client->managerFor(Domain(QStringLiteral("org-1"), QStringLiteral("Org One")))->globalProgress(ProgressKind::uploading);
        QCOMPARE(again->fileTotalCount().value_or(0) - again->fileCompletedCount().value_or(0), 0);
    }

    // The counts a daemon starts with are announced once its object is on the bus, where
    // somebody can hear them; a client that missed them reads them when it first asks.
    void startingCountsAreAnnouncedOnTheBus()
    {
        QTemporaryDir dir;
        auto system = std::make_shared<InProcessSystem>(dir.path());
        bool added = false;
        system->addDomain(Domain(QStringLiteral("org-announced"), QStringLiteral("Announced")), [&](OptionalError) { added = true; });
        // Checked without running the event loop: the in-process system must call back before
        // addDomain returns.
        QVERIFY(added);
        auto uploads = system->managerGlobalProgress(QStringLiteral("org-announced"), ProgressKind::uploading);
        // Both counts are set before the service exists, so it has to announce values it finds,
        // not changes it sees.
        uploads->setFileTotalCount(4);
        uploads->setFileCompletedCount(1);

        QList<QVariantList> heard;
        QDBusConnection listener = clientBus();
        Ear ear;
        ear.heard = &heard;
        // The empty service name accepts any sender, as the signal comes from a second connection.
        // The daemon from init() may be heard too, so the check below filters by domain.
        QVERIFY(listener.connect(QString(), QString::fromLatin1(dbus::objectPath), QString::fromLatin1(dbus::interfaceName),
                                 QStringLiteral("GlobalProgressChanged"), &ear, SLOT(hear(QDBusMessage))));
        DBusManagerService service(system, nullptr);
        // Nothing can be heard before the service is on the bus.
        QCoreApplication::processEvents();
        QDBusConnection serving = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tst-announcing"));
        QString why;
        QVERIFY2(service.registerOn(serving, false, &why), qPrintable(why));
        // Looks for one matching signal among those heard, since others may come before it. The
        // arguments are identifier, kind and a map of counts, here 4 in total and 1 completed.
        QTRY_VERIFY(std::any_of(heard.cbegin(), heard.cend(), [](const QVariantList &a) {
            const QVariantMap m = dbus::mapArgument(a.value(2));
            return a.value(0).toString() == QLatin1String("org-announced") && a.value(1).toString() == QLatin1String("uploading")
                   && m.value(QStringLiteral("fileTotalCount")).toLongLong() == 4
                   && m.value(QStringLiteral("fileCompletedCount")).toLongLong() == 1;
        }));
        // The listener's connection stays open under its name after this test, so the slot is
        // detached before `ear` and `heard` go out of scope.
        listener.disconnect(QString(), QString::fromLatin1(dbus::objectPath), QString::fromLatin1(dbus::interfaceName),
                            QStringLiteral("GlobalProgressChanged"), &ear, SLOT(hear(QDBusMessage)));
        serving.unregisterObject(QString::fromLatin1(dbus::objectPath));
        QDBusConnection::disconnectFromBus(QStringLiteral("tst-announcing"));
    }
};

VT_TEST_MAIN(TstFpdDbus)
#include "tst_fpd_dbus.moc"

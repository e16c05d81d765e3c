// Each drive's folder is named after its domain's display name: the daemon with its mounts and
// its manager on a bus of its own, the app's client and the control tool.
#include "tests/support/Checked.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/MountTable.h"
#include "fileproviderd/Daemon.h"
#include "fileprovider/DBusDomainService.h"
#include "tests/fileproviderd/FakeDrive.h"
#include "tests/support/TestMain.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace vt::fp;
using namespace vt::fpd;
using namespace vt::fpd::test;

namespace {

struct Run {
    int code = -1;
    QByteArray out, err;
};

using vt::test::mountId;

// Identity of what is at `path` (never a mounted folder: this thread answers the mounts).
quint64 inode(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

} // namespace

class TstFpdNames : public QObject {
    Q_OBJECT

    std::unique_ptr<QProcess> m_bus;
    QString m_busAddress;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<Drive> m_drive;
    std::unique_ptr<Daemon> m_daemon;
    std::shared_ptr<DBusDomainService> m_client;
    int m_connections = 0;
    QStringList m_open;

    QString state() const { return m_dir->path() + QStringLiteral("/state"); }
    QString root() const { return m_dir->path() + QStringLiteral("/Vantrel"); }
    QString folder(const QString &name) const { return root() + QLatin1Char('/') + name; }

    QDBusConnection bus(const QString &name)
    {
        m_open << name + QString::number(++m_connections);
        return QDBusConnection::connectToBus(m_busAddress, m_open.last());
    }
    void startDaemon()
    {
        auto drive = m_drive;
        m_daemon = std::make_unique<Daemon>(Daemon::Options{state(), root(), true}, [drive](std::shared_ptr<InProcessSystem>) {
            return [drive](const Domain &d) { return std::make_shared<DriveExtension>(d, drive); };
        });
        QString why;
        QVERIFY2(m_daemon->start(bus(QStringLiteral("daemon")), true, &why), qPrintable(why));
        m_client = DBusDomainService::create(bus(QStringLiteral("app")));
    }
    void stopDaemon()
    {
        m_client.reset();
        m_daemon.reset();
        // The next daemon claims the name again.
        for (const QString &name : std::exchange(m_open, {}))
            QDBusConnection::disconnectFromBus(name);
    }

    template<typename T>
    static T wait(std::function<void(std::function<void(T)>)> start)
    {
        std::optional<T> result;
        start([&](T value) { result = std::move(value); });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000); }();
        return result.value_or(T{});
    }
    void add(const QString &id, const QString &name)
    {
        QVERIFY(!wait<OptionalError>([&](auto done) { m_client->addDomain(Domain(id, name), done); }));
    }
    // The root's user-visible URL, as the app asks for it over the bus.
    QString url(const QString &id)
    {
        using R = std::pair<std::optional<QUrl>, OptionalError>;
        auto manager = m_client->managerFor(Domain(id, {}));
        if (!manager)
            return {};
        const auto answer = wait<R>([&](auto done) {
            manager->getUserVisibleURL(ItemIdentifier::rootContainer(), [done](std::optional<QUrl> u, OptionalError e) { done({u, e}); });
        });
        return answer.first ? answer.first->toLocalFile() : QString();
    }
    // Waits until `id` is mounted, and answers where.
    QString mountedAt(const QString &id)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(m_daemon->mount(id) && m_daemon->mount(id)->isMounted(), 20000); }();
        if (!m_daemon->mount(id))
            return {};
        const QString at = m_daemon->mount(id)->mountPoint();
        [&] { QVERIFY2(mountId(at) >= 0, qPrintable(at)); }();
        return at;
    }
    // A program, while this loop answers the mounts.
    Run run(const QStringList &command)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        p.setProcessEnvironment(env);
        p.start(command.first(), command.mid(1));
        if (!p.waitForStarted(10000))
            return {};
        p.closeWriteChannel();
        QSignalSpy finished(&p, &QProcess::finished);
        if (!finished.wait(60000)) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(), p.readAllStandardError()};
    }
    Run ctl(const QStringList &args) { return run(QStringList{QStringLiteral(VT_CTL)} + args); }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(QStringLiteral("/dev/fuse")) || QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
            QSKIP("FUSE is not available here");
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("no dbus-daemon");
        // A bus of its own: other tests serve the manager's name on the shared one.
        CHECKED(vt::test::startPrivateBus(m_bus, m_busAddress));
    }
    void cleanupTestCase()
    {
        if (m_bus) {
            m_bus->terminate();
            m_bus->waitForFinished(10000);
        }
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_drive = std::make_shared<Drive>();
        m_drive->tempDir = m_dir->path() + QStringLiteral("/server-tmp");
        QDir().mkpath(m_drive->tempDir);
        m_drive->put({QStringLiteral("a1"), QString(), QStringLiteral("readme.txt"), false, QByteArray("hello"), 1, false, {}, 0});
    }
    void cleanup()
    {
        stopDaemon();
        if (m_dir)
            for (const QString &name : QDir(root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (mountId(folder(name)) >= 0)
                    QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), folder(name)});
        m_dir.reset();
    }

    // Same names are numbered, a new display name moves the folder at the next mount only, and
    // what each drive was given stays across restarts even where the order would give otherwise.
    void foldersFollowDisplayNamesAndStayPut()
    {
        CHECKED(startDaemon());
        add(QStringLiteral("org-a"), QStringLiteral("Acme"));
        add(QStringLiteral("org-b"), QStringLiteral("Northwind Studio"));
        add(QStringLiteral("org-c"), QStringLiteral("Northwind Studio"));
        QCOMPARE(mountedAt(QStringLiteral("org-a")), folder(QStringLiteral("Acme")));
        QCOMPARE(mountedAt(QStringLiteral("org-b")), folder(QStringLiteral("Northwind Studio")));
        QCOMPARE(mountedAt(QStringLiteral("org-c")), folder(QStringLiteral("Northwind Studio 2")));
        QCOMPARE(url(QStringLiteral("org-b")), folder(QStringLiteral("Northwind Studio")));
        QCOMPARE(url(QStringLiteral("org-c")), folder(QStringLiteral("Northwind Studio 2")));
        // Programs read the drive there.
        QCOMPARE(run({QStringLiteral("cat"), folder(QStringLiteral("Northwind Studio 2/readme.txt"))}).out, QByteArray("hello"));

        // Renamed while mounted: the folder stays where programs may have it open.
        add(QStringLiteral("org-a"), QStringLiteral("Northwind Studio"));
        QCOMPARE(url(QStringLiteral("org-a")), folder(QStringLiteral("Acme")));
        QVERIFY(mountId(folder(QStringLiteral("Acme"))) >= 0);

        // The tool knows the drives by identifier, folder, folder's name and display name.
        const Run list = ctl({QStringLiteral("list")});
        QCOMPARE(list.code, 0);
        QVERIFY2(list.out.contains("org-c\tNorthwind Studio\tenabled\t") && list.out.contains(folder(QStringLiteral("Northwind Studio 2")).toUtf8() + '\n'),
                 list.out.constData());
        for (const QString &name : {QStringLiteral("org-c"), QStringLiteral("Northwind Studio 2"), folder(QStringLiteral("Northwind Studio 2"))}) {
            const Run url = ctl({QStringLiteral("url"), name});
            QCOMPARE(url.code, 0);
            QCOMPARE(url.out.trimmed(), folder(QStringLiteral("Northwind Studio 2")).toUtf8());
        }
        // A display name two drives share names neither; a folder's name is one drive's.
        QVERIFY(ctl({QStringLiteral("state"), QStringLiteral("Northwind Studio")}).out.contains("\"identifier\": \"org-b\""));
        QVERIFY(ctl({QStringLiteral("state"), QStringLiteral("Acme")}).out.contains("\"identifier\": \"org-a\""));

        // The next mount, after a restart, with nothing open: org-a moves to the next free name,
        // the others keep theirs (given by order, org-a would now take org-b's).
        stopDaemon();
        const quint64 acme = inode(folder(QStringLiteral("Acme")));
        QVERIFY(acme != 0);
        for (int restart = 0; restart < 2; ++restart) {
            CHECKED(startDaemon());
            QCOMPARE(mountedAt(QStringLiteral("org-a")), folder(QStringLiteral("Northwind Studio 3")));
            QCOMPARE(mountedAt(QStringLiteral("org-b")), folder(QStringLiteral("Northwind Studio")));
            QCOMPARE(mountedAt(QStringLiteral("org-c")), folder(QStringLiteral("Northwind Studio 2")));
            QCOMPARE(url(QStringLiteral("org-a")), folder(QStringLiteral("Northwind Studio 3")));
            stopDaemon();
            // Moved, not made anew beside the old one.
            QVERIFY(!QFileInfo::exists(folder(QStringLiteral("Acme"))));
            QCOMPARE(inode(folder(QStringLiteral("Northwind Studio 3"))), acme);
        }

        // Switched off and on again is a next mount too.
        CHECKED(startDaemon());
        add(QStringLiteral("org-c"), QStringLiteral("Ink/Paper"));
        QCOMPARE(url(QStringLiteral("org-c")), folder(QStringLiteral("Northwind Studio 2")));
        QVERIFY(!wait<OptionalError>([&](auto done) { m_client->setUserEnabled(QStringLiteral("org-c"), false, done); }));
        QTRY_VERIFY(!m_daemon->mount(QStringLiteral("org-c")));
        QVERIFY(!wait<OptionalError>([&](auto done) { m_client->setUserEnabled(QStringLiteral("org-c"), true, done); }));
        QCOMPARE(mountedAt(QStringLiteral("org-c")), folder(QStringLiteral("Ink-Paper")));
        QVERIFY(!QFileInfo::exists(folder(QStringLiteral("Northwind Studio 2"))));
    }

    // Folders an earlier version named after the identifier move to their names on the first
    // start, never onto something of the user's.
    void identifierFoldersMoveToTheirNames()
    {
        QDir().mkpath(state());
        QFile registry(state() + QStringLiteral("/domains.json"));
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(R"([{"identifier":"org-old","displayName":"Northwind Studio","userEnabled":true},)"
                       R"({"identifier":"org-taken","displayName":"Taken","userEnabled":true}])");
        registry.close();
        QVERIFY(QDir().mkpath(folder(QStringLiteral("org-old"))));
        QVERIFY(QDir().mkpath(folder(QStringLiteral("org-taken"))));
        const quint64 old = inode(folder(QStringLiteral("org-old")));
        const quint64 taken = inode(folder(QStringLiteral("org-taken")));
        // The user's own file where a drive's name would go.
        QFile mine(folder(QStringLiteral("Taken")));
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.write("mine");
        mine.close();

        CHECKED(startDaemon());
        QCOMPARE(mountedAt(QStringLiteral("org-old")), folder(QStringLiteral("Northwind Studio")));
        QCOMPARE(mountedAt(QStringLiteral("org-taken")), folder(QStringLiteral("Taken 2")));
        QCOMPARE(url(QStringLiteral("org-old")), folder(QStringLiteral("Northwind Studio")));
        stopDaemon();
        QCOMPARE(inode(folder(QStringLiteral("Northwind Studio"))), old);
        QCOMPARE(inode(folder(QStringLiteral("Taken 2"))), taken);
        QVERIFY(!QFileInfo::exists(folder(QStringLiteral("org-old"))) && !QFileInfo::exists(folder(QStringLiteral("org-taken"))));
        QVERIFY(mine.open(QIODevice::ReadOnly));
        QCOMPARE(mine.readAll(), QByteArray("mine"));
    }

    // Files saved in the named folder and never sent are kept when the drive is removed; its
    // folder goes, and its name is free again.
    void removalKeepsUnsentFilesOfTheNamedFolder()
    {
        CHECKED(startDaemon());
        add(QStringLiteral("org-b"), QStringLiteral("Northwind Studio"));
        const QString at = mountedAt(QStringLiteral("org-b"));
        QCOMPARE(at, folder(QStringLiteral("Northwind Studio")));
        m_drive->createFailures = {Error(ErrorCode::serverUnreachable)};
        QCOMPARE(run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf 'keep me' > '%1/keep.txt'").arg(at)}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon->host()->pendingChanges(QStringLiteral("org-b")).size(), 1, 20000);

        using R = std::pair<std::optional<QUrl>, OptionalError>;
        const auto removed = wait<R>([&](auto done) {
            m_client->removeDomain(Domain(QStringLiteral("org-b"), {}), RemoveDomainMode::preserveDirtyUserData,
                                   [done](std::optional<QUrl> u, OptionalError e) { done({u, e}); });
        });
        QVERIFY(!removed.second);
        QVERIFY(removed.first);
        const QString kept = removed.first->toLocalFile();
        QVERIFY2(QFileInfo(kept).fileName().startsWith(QStringLiteral("Northwind Studio-")), qPrintable(kept));
        QFile f(kept + QStringLiteral("/keep.txt"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
        QTRY_VERIFY(!m_daemon->mount(QStringLiteral("org-b")));
        QVERIFY(mountId(at) < 0);
        QVERIFY(!QFileInfo::exists(at));

        m_drive->createFailures.clear();
        add(QStringLiteral("org-c"), QStringLiteral("Northwind Studio"));
        QCOMPARE(mountedAt(QStringLiteral("org-c")), folder(QStringLiteral("Northwind Studio")));
    }
};

VT_TEST_MAIN(TstFpdNames)
#include "tst_fpd_names.moc"

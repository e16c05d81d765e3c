// The drives as file managers find them: cloud accounts read through libcloudproviders'
// collector from the key file `cmake --install` puts in place, and the bookmarks in the
// places files of a home of the test's own. The real daemon and plug-in against the
// development backend.
#include "tests/fileproviderd/DriveHarness.h"

#include <QDBusConnection>
#include <QUrl>
#include <QXmlStreamReader>

#pragma push_macro("signals")
#undef signals
#include <cloudproviders.h>
#pragma pop_macro("signals")

namespace {

struct Account {
    QString name, path;
    CloudProvidersAccountStatus status = CLOUD_PROVIDERS_ACCOUNT_STATUS_INVALID;
    QString details;
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool wellFormed(const QByteArray &xml)
{
    QXmlStreamReader r(xml);
    while (!r.atEnd())
        r.readNext();
    return !r.hasError();
}

} // namespace

class TstFpdPlaces : public DriveTestBase {
    Q_OBJECT

    QString m_prefix;
    CloudProvidersCollector *m_collector = nullptr;

    // Every account of every provider, as a sidebar lists them.
    QList<Account> accounts() const
    {
        QList<Account> out;
        for (GList *p = cloud_providers_collector_get_providers(m_collector); p; p = p->next)
            for (GList *a = cloud_providers_provider_get_accounts(static_cast<CloudProvidersProvider *>(p->data)); a; a = a->next) {
                auto *account = static_cast<CloudProvidersAccount *>(a->data);
                out << Account{QString::fromUtf8(cloud_providers_account_get_name(account)),
                               QString::fromUtf8(cloud_providers_account_get_path(account)),
                               cloud_providers_account_get_status(account),
                               QString::fromUtf8(cloud_providers_account_get_status_details(account))};
            }
        return out;
    }
    std::optional<Account> drive() const
    {
        for (const Account &a : accounts())
            if (a.name == orgName)
                return a;
        return std::nullopt;
    }
    QByteArray described() const
    {
        QByteArray out;
        for (const Account &a : accounts())
            out += QStringLiteral("%1 at %2: %3 %4\n").arg(a.name, a.path).arg(int(a.status)).arg(a.details).toUtf8();
        return out.isEmpty() ? QByteArray("no accounts") : out;
    }
    bool driveIs(CloudProvidersAccountStatus status) const
    {
        const auto a = drive();
        return a && a->status == status;
    }

    QString placesFile() const { return m_home->path() + QStringLiteral("/.local/share/user-places.xbel"); }
    QString gtkFile() const { return m_home->path() + QStringLiteral("/.config/gtk-3.0/bookmarks"); }
    QByteArray href() const { return QUrl::fromLocalFile(m_mount).toEncoded(); }
    // Our bookmarks in the places file.
    int ourBookmarks() const { return int(readFile(placesFile()).count("<domain>" + m_org.toUtf8() + "</domain>")); }
    void writeFile(const QString &path, const QByteArray &bytes)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    void addDrive()
    {
        CHECKED(startDaemon());
        QCOMPARE(ctl({QStringLiteral("add"), m_org, orgName}).code, 0);
        CHECKED(waitForDomain());
    }
    void turn(const char *onOrOff) { QCOMPARE(ctl({QString::fromLatin1(onOrOff), m_org}).code, 0); }

private slots:
    void initTestCase()
    {
        m_programTimeoutMs = 120000;
        startRun();
        if (m_accessToken.isEmpty())
            return; // skipped or failed
        m_prefix = m_run.path() + QStringLiteral("/prefix");
        const Run install = run({QStringLiteral(VT_CMAKE), QStringLiteral("--install"), QStringLiteral(VT_BUILD_DIR), QStringLiteral("--prefix"),
                                 m_prefix, QStringLiteral("--component"), QStringLiteral("fileprovider")},
                                QProcessEnvironment::systemEnvironment(), m_programTimeoutMs);
        QVERIFY2(install.code == 0, install.out + install.err);
        QVERIFY(QFile::exists(m_prefix + QStringLiteral("/share/cloud-providers/com.vantrel.tavisk.CloudProviders.ini")));

        // A file manager of this session: the daemon's bus, and the installed key files only.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_prefix + QStringLiteral("/share")));
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toUtf8());
        GError *error = nullptr;
        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        QVERIFY2(bus, error ? error->message : "no bus");
        // The bus ends before this process does.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        m_collector = cloud_providers_collector_dup_singleton();
    }
    void cleanupTestCase() { stopRun(); }
    void init()
    {
        stopDaemon();
        m_home = std::make_unique<QTemporaryDir>();
        m_mount.clear();
    }
    void cleanup() { stopTest(); }

    void accountFollowsTheDrive()
    {
        // KDE's places as it leaves them when the user removed every entry.
        CHECKED(writeFile(placesFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xbel>\n"
                                        "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\">\n</xbel>\n"));
        CHECKED(addDrive());
        QTRY_VERIFY2_WITH_TIMEOUT(driveIs(CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE), described().constData(), 30000);
        QCOMPARE(drive()->path, m_mount);
        QVERIFY(drive()->details.isEmpty());
        // The places file has the bookmark.
        QTRY_COMPARE_WITH_TIMEOUT(ourBookmarks(), 1, 30000);
        QVERIFY(wellFormed(readFile(placesFile())));
        QVERIFY(readFile(placesFile()).contains("href=\"" + href() + "\""));
        QVERIFY(readFile(placesFile()).contains("<title>" + orgName.toUtf8() + "</title>"));
        // The sidebar was served: no GTK bookmark stands in for it.
        QVERIFY(!QFile::exists(gtkFile()));

        // Syncing while an upload runs (the server holds it).
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("start_upload")},
                                          {QStringLiteral("count"), -1},
                                          {QStringLiteral("delay_ms"), 600000}});
        CHECKED(writeLocal(at(QStringLiteral("Held.txt")), "held by the server"));
        QTRY_VERIFY2_WITH_TIMEOUT(driveIs(CLOUD_PROVIDERS_ACCOUNT_STATUS_SYNCING), described().constData(), 60000);

        // Offline once the server is gone and the drive asks it.
        CHECKED(stopBackend());
        CHECKED(signalWorkingSet());
        QTRY_VERIFY2_WITH_TIMEOUT(driveIs(CLOUD_PROVIDERS_ACCOUNT_STATUS_ERROR) && drive()->details == QStringLiteral("Offline — syncs when Vantrel is reachable"),
                                  described().constData(), 60000);

        // Back (without the held answer): the upload goes and the drive is idle again.
        CHECKED(startBackend());
        QTRY_VERIFY2_WITH_TIMEOUT(!idOf(QString(), QStringLiteral("Held.txt")).isEmpty(), qPrintable(daemonLog()), 120000);
        QTRY_VERIFY2_WITH_TIMEOUT(driveIs(CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE), described().constData(), 60000);
        QVERIFY(drive()->details.isEmpty());

        // A refusal of the server: error, with the text the domain's last error has.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("list_changes")},
                                          {QStringLiteral("count"), -1},
                                          {QStringLiteral("status"), 400},
                                          {QStringLiteral("error"), QStringLiteral("invalid_request")}});
        CHECKED(signalWorkingSet());
        QTRY_VERIFY2_WITH_TIMEOUT(driveIs(CLOUD_PROVIDERS_ACCOUNT_STATUS_ERROR), described().constData(), 60000);
        QVERIFY2(!drive()->details.isEmpty() && drive()->details != QStringLiteral("Offline — syncs when Vantrel is reachable"),
                 described().constData());
        const QByteArray listed = ctl({QStringLiteral("list")}).out;
        QVERIFY2(listed.contains("last error: ") && listed.contains(drive()->details.toUtf8() + '\n'), listed + '\n' + described());
        control(QStringLiteral("clear_faults"));
        CHECKED(signalWorkingSet());
        QTRY_VERIFY2_WITH_TIMEOUT(driveIs(CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE), described().constData(), 60000);

        // Turned off it leaves the sidebar, and its bookmark stays with the domain.
        turn("disable");
        QTRY_VERIFY2_WITH_TIMEOUT(!drive(), described().constData(), 30000);
        QCOMPARE(ourBookmarks(), 1);
        turn("enable");
        QTRY_VERIFY2_WITH_TIMEOUT(driveIs(CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE), described().constData(), 30000);
        QCOMPARE(drive()->path, m_mount);

        // Removed, the bookmark goes too; the file stays valid.
        QCOMPARE(ctl({QStringLiteral("remove"), m_org, QStringLiteral("--all")}).code, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(!drive(), described().constData(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ourBookmarks(), 0, 30000);
        QVERIFY(wellFormed(readFile(placesFile())));
        QVERIFY(!readFile(placesFile()).contains("<bookmark"));
    }

    void placesKeepTheUsersEntries()
    {
        // The user's own places, formatted as nobody else would.
        const QByteArray mine =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xbel>\n"
            "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" xmlns:kdepriv=\"http://www.kde.org/kdepriv\">\n"
            "  <bookmark   href='file:///home/me/Music'  ><title>Mu&amp;sic \xc3\xa9</title>\n"
            "\t<info><metadata owner=\"http://www.kde.org\"><ID>1700000000/0</ID></metadata></info></bookmark>\n"
            "<!-- <bookmark href=\"file:///commented\"/> -->\n"
            "\t<separator/>\n"
            "</xbel>\n";
        CHECKED(writeFile(placesFile(), mine));
        CHECKED(addDrive());
        QTRY_COMPARE_WITH_TIMEOUT(ourBookmarks(), 1, 30000);
        const QByteArray with = readFile(placesFile());
        QVERIFY(wellFormed(with));
        // Every byte of the user's file is there, around one insertion.
        qsizetype prefix = 0;
        while (prefix < mine.size() && mine[prefix] == with[prefix])
            ++prefix;
        QVERIFY(with.endsWith(mine.mid(prefix)));
        QVERIFY(with.mid(prefix, with.size() - mine.size()).contains("href=\"" + href() + "\""));

        // Mounted again after another program changed our entry: updated in place, no copy.
        CHECKED(stopDaemon());
        QByteArray renamed = with;
        renamed.replace("<title>" + orgName.toUtf8() + "</title>", "<title>An old name</title>");
        QVERIFY(renamed != with);
        CHECKED(writeFile(placesFile(), renamed));
        CHECKED(startDaemon());
        CHECKED(waitForDomain());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(placesFile()), with, 30000);

        // Turned off, the bookmark stays; removed, the user's file is as it was, byte for byte.
        turn("disable");
        QTRY_VERIFY_WITH_TIMEOUT(mountId(m_mount) < 0, 30000);
        QCOMPARE(readFile(placesFile()), with);
        QCOMPARE(ctl({QStringLiteral("remove"), m_org, QStringLiteral("--all")}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(placesFile()), mine, 30000);
    }

    void gtkBookmarksWhereTheSidebarCannotBeServed()
    {
        // Another program holds the provider's name: the sidebar cannot be served.
        QDBusConnection holder = QDBusConnection::connectToBus(m_busAddress, QStringLiteral("name-holder"));
        QVERIFY(holder.isConnected());
        QVERIFY(holder.registerService(QStringLiteral("com.vantrel.tavisk.CloudProviders")));
        const QByteArray mine = "file:///home/me/Music\nsftp://host/srv Server\n";
        CHECKED(writeFile(gtkFile(), mine));
        CHECKED(addDrive());
        const QByteArray line = href() + ' ' + orgName.toUtf8() + '\n';
        QTRY_COMPARE_WITH_TIMEOUT(readFile(gtkFile()), mine + line, 30000);
        // The places file is edited before the GTK bookmarks: none is made where KDE made none,
        // since KDE gives its default places only to a home without one.
        QVERIFY(!QFile::exists(placesFile()));
        QCOMPARE(ctl({QStringLiteral("remove"), m_org, QStringLiteral("--all")}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(gtkFile()), mine, 30000);
        holder.unregisterService(QStringLiteral("com.vantrel.tavisk.CloudProviders"));
        QDBusConnection::disconnectFromBus(QStringLiteral("name-holder"));
    }
};

QTEST_GUILESS_MAIN(TstFpdPlaces)
#include "tst_fpd_places.moc"

// The extension's actions as a desktop reaches them: the daemon's tool and the file managers'
// context-menu entries run against the mounted folder, and the items' tier and decorations
// read as extended attributes. The daemon, the real extension and the development backend
// run as processes of their own.
#include "tests/fileproviderd/DriveHarness.h"
#include "tests/support/TestMain.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <sys/xattr.h>

namespace {

// getxattr(2) of one attribute: its value, or the errno.
struct Xattr {
    // Either a value with error 0, or no value with the errno. An attribute that exists but is
    // empty has a value of no bytes, which differs from having none.
    std::optional<QByteArray> value;
    int error = 0;
};

// Asks for the size first, then reads into a buffer of that size. If the value grew in between,
// the second call fails and its errno is returned; if it shrank, the buffer is cut to what was
// read.
Xattr getXattr(const QString &path, const char *name)
{
    const QByteArray p = QFile::encodeName(path);
    const ssize_t size = ::getxattr(p.constData(), name, nullptr, 0);
    if (size < 0)
        return {std::nullopt, errno};
    QByteArray value(qsizetype(size), Qt::Uninitialized);
    const ssize_t got = ::getxattr(p.constData(), name, value.data(), size_t(value.size()));
    if (got < 0)
        return {std::nullopt, errno};
    value.truncate(got);
    return {value, 0};
}

// The names of the attributes on a path. A failed call and a file without attributes both give an
// empty list, so a check that a name is missing proves something only beside a check that another
// name is there.
QByteArrayList listXattrs(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    const ssize_t size = ::listxattr(p.constData(), nullptr, 0);
    if (size <= 0)
        return {};
    QByteArray names(qsizetype(size), Qt::Uninitialized);
    const ssize_t got = ::listxattr(p.constData(), names.data(), size_t(names.size()));
    if (got <= 0)
        return {};
    // Each name ends in a NUL: "user.a" and "user.b" take 14 bytes, and cutting the last one
    // leaves 13 that split into two names. Uncut, the split would add an empty third name.
    names.truncate(got - 1); // the last name's NUL
    return names.split('\0');
}

// One group of a desktop entry file, keys to raw values.
using DesktopGroup = QHash<QString, QString>;

// Reads the groups without interpreting their values: field codes, lists and escapes stay as
// written. A file that cannot be opened gives no groups, so lookups in it return empty values and
// the caller's checks fail.
QHash<QString, DesktopGroup> readDesktopFile(const QString &path)
{
    QHash<QString, DesktopGroup> groups;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return groups;
    QString group;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2);
            // Creates the group at its header, so one without keys is still listed.
            groups[group];
            continue;
        }
        // The first equals sign divides the line, so "Exec=tool --mode=x %F" keeps "--mode=x" in
        // its value. Lines without a sign, or with nothing before it, are dropped.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            groups[group].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return groups;
}

// Lists in desktop files may end in a semicolon: "a;b;" gives a and b, with no empty entry at the
// end.
QStringList listValue(const QString &value) { return value.split(QLatin1Char(';'), Qt::SkipEmptyParts); }

} // namespace

// The tests share one server, whose items outlive a single test. A test that changes a shared item
// therefore puts it back, and tests that need an item of their own create it under a name of their
// own.
class TstFpdActions : public DriveTestBase {
    Q_OBJECT

    // Where `cmake --install` put the daemon's files.
    QString m_prefix;

    // What a file manager runs for a menu entry's Exec line on the selected paths.
    Run menuCommand(const QString &exec, const QStringList &paths) const
    {
        // Built as an argument list with no shell in between, so a path with spaces stays one
        // argument. %F becomes one argument for each path, and %f the first path alone. A code is
        // replaced only where it is a whole argument.
        QStringList command;
        for (const QString &arg : QProcess::splitCommand(exec)) {
            if (arg == QLatin1String("%F"))
                command << paths;
            else if (arg == QLatin1String("%f"))
                command << paths.value(0);
            else
                command << arg;
        }
        // Found on the desktop's PATH, where the install put it.
        QProcessEnvironment env = clientEnvironment();
        // The installed folder comes first, so its programs win over any of the same name
        // elsewhere on the machine.
        const QString path = m_prefix + QStringLiteral("/bin:") + env.value(QStringLiteral("PATH"));
        env.insert(QStringLiteral("PATH"), path);
        // Searched in the path built above, not in this process's own PATH, which need not contain
        // the installed folder.
        const QString resolved = QStandardPaths::findExecutable(command.value(0), path.split(QLatin1Char(':')));
        // Reported as a failed run with the reason in its error text, so callers see it where they
        // print the output of a failed command.
        if (resolved.isEmpty())
            return {-1, {}, "not on PATH: " + command.value(0).toUtf8()};
        command[0] = resolved;
        return run(command, env, m_programTimeoutMs);
    }

    // Asks the server itself, not the mounted folder, so it shows what an action did there before
    // any change has come back to the client.
    QString tierOnServer(const QString &id) { return serverItem(id).value(QLatin1String("tier")).toString(); }
    // A failed QCOMPARE returns from this helper alone, which is why the tests call it through
    // CHECKED.
    void setTier(const QString &id, const QString &tier)
    {
        QCOMPARE(control(QStringLiteral("set_tier"), {{QStringLiteral("item_ids"), QJsonArray{id}}, {QStringLiteral("tier"), tier}})
                     .value(QLatin1String("ok")).toBool(),
                 true);
    }
    // A new top-level file on the server, archived, and shown archived in the folder.
    void archivedFile(const QString &name, const QByteArray &bytes, QString *id)
    {
        const QJsonObject made = control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                                         {QStringLiteral("name"), name},
                                                                         {QStringLiteral("content_base64"), QString::fromLatin1(bytes.toBase64())}});
        *id = made.value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
        // QVERIFY returns without a value, so this method has to be void and hands the id back
        // through the pointer.
        QVERIFY(!id->isEmpty());
        CHECKED(setTier(*id, QStringLiteral("frozen")));
        CHECKED(signalWorkingSet());
        // The signal starts a sync that ends at some later time, so this polls. Until the file has
        // appeared, getXattr gives no value, which does not match either; one wait therefore
        // covers both the new file and its tier.
        QTRY_COMPARE_WITH_TIMEOUT(getXattr(at(name), "user.vantrel.tier").value, std::optional<QByteArray>("frozen"), 30000);
    }

    // The app requests the extension posted since the folder was last emptied.
    QList<AppRequest::Request> appRequests() const
    {
        QList<AppRequest::Request> found;
        const QDir dir(m_container->file(QStringLiteral("app-requests")));
        for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            // A file that cannot be opened or parsed is passed over rather than failing the test.
            // Callers that poll look at it again on the next round.
            if (f.open(QIODevice::ReadOnly))
                if (const auto request = AppRequest::Request::fromJson(f.readAll()))
                    found << *request;
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        // An action ends only when the server has answered, and the install copies the whole component.
        m_programTimeoutMs = 120000;
        startRun();
        if (m_accessToken.isEmpty())
            return; // skipped or failed
        // Restores end only when a test ends them.
        QVERIFY(control(QStringLiteral("set_config"), {{QStringLiteral("restore_delay_seconds"), 1000000}}).value(QLatin1String("ok")).toBool());

        // The files as a package puts them in place.
        m_prefix = m_run.path() + QStringLiteral("/prefix");
        // Installs the one component into a folder inside the run's own directory, so the tests
        // use the files as laid out by the install rules and touch nothing in the system's
        // folders.
        const Run install = run({QStringLiteral(VT_CMAKE), QStringLiteral("--install"), QStringLiteral(VT_BUILD_DIR), QStringLiteral("--prefix"),
                                 m_prefix, QStringLiteral("--component"), QStringLiteral("fileprovider")},
                                QProcessEnvironment::systemEnvironment(), m_programTimeoutMs);
        QVERIFY2(install.code == 0, install.out + install.err);
        for (const char *file : {"bin/vantrel-fileproviderd", "bin/vantrel-fileproviderctl", "share/kio/servicemenus/vantrel-tavisk-files.desktop",
                                 "share/file-manager/actions/vantrel-tavisk-files.desktop"})
            QVERIFY2(QFile::exists(m_prefix + QLatin1Char('/') + QLatin1String(file)), file);
    }
    void cleanupTestCase() { stopRun(); }
    // When a check fails in here, Qt Test does not run the test function that follows.
    void init() { startTest(); }
    void cleanup() { stopTest(); }

    void attributesTellTierAndDecorations()
    {
        const QString archive = at(QStringLiteral("Archive 2019.zip"));
        const QString brief = at(QStringLiteral("Projects/Brief.txt"));
        const QString projects = at(QStringLiteral("Projects"));
        // The decorations are the ones the replica holds for the item.
        const QJsonObject replica = QJsonDocument::fromJson(ctl({QStringLiteral("replica"), archive}).out).object();
        // Without any decoration, at(0) is an undefined value and this becomes empty text, so the
        // check of its ending fails below instead of the table comparing against nothing.
        const QByteArray decoration = replica.value(QLatin1String("item")).toObject().value(QLatin1String("decorations")).toArray().at(0).toString().toUtf8();
        QVERIFY2(decoration.endsWith(".frozen"), decoration.constData());

        // Each row expects either a value and no error, or no value and one errno. ENODATA means
        // that the attribute is not set on this item, ENOTSUP that the folder does not handle that
        // name at all. An item without decorations lacks the attribute rather than having an empty
        // one.
        const struct {
            QString path;
            const char *name;
            std::optional<QByteArray> value;
            int error;
        } cases[] = {
            {archive, "user.vantrel.tier", "frozen", 0},
            {archive, "user.vantrel.isFolder", "false", 0},
            {archive, "user.vantrel.decorations", decoration, 0},
            {brief, "user.vantrel.tier", "ready", 0},
            {brief, "user.vantrel.decorations", std::nullopt, ENODATA},
            {projects, "user.vantrel.isFolder", "true", 0},
            {archive, "user.vantrel.nothing", std::nullopt, ENODATA},
            {archive, "user.other", std::nullopt, ENODATA},
            // Namespaces the folder does not keep: programs stop asking once told.
            {archive, "security.capability", std::nullopt, ENOTSUP},
            {archive, "security.selinux", std::nullopt, ENOTSUP},
            {projects, "system.posix_acl_default", std::nullopt, ENOTSUP},
            {brief, "system.posix_acl_access", std::nullopt, ENOTSUP},
            {m_mount, "user.vantrel.tier", std::nullopt, ENODATA},
        };
        for (const auto &c : cases) {
            const Xattr got = getXattr(c.path, c.name);
            QVERIFY2(got.value == c.value && got.error == c.error,
                     qPrintable(QStringLiteral("%1 %2: %3 errno %4").arg(c.path, QLatin1String(c.name),
                                                                         QString::fromUtf8(got.value.value_or("(none)"))).arg(got.error)));
        }

        // Sizes as getxattr(2) and listxattr(2) give them: a probe, then ERANGE below it.
        const QByteArray a = QFile::encodeName(archive);
        // "frozen" is six bytes; the value carries no NUL at its end. A size of 0 asks for the
        // length and writes nothing.
        QCOMPARE(::getxattr(a.constData(), "user.vantrel.tier", nullptr, 0), ssize_t(6));
        char small[3];
        // Three bytes cannot hold the six, and the call has to fail rather than return a shortened
        // value.
        QCOMPARE(::getxattr(a.constData(), "user.vantrel.tier", small, sizeof small), ssize_t(-1));
        QCOMPARE(errno, ERANGE);
        const QByteArrayList names = listXattrs(archive);
        for (const char *name : {"user.vantrel.tier", "user.vantrel.isFolder", "user.vantrel.decorations"})
            QVERIFY2(names.contains(name), names.join(' ').constData());
        QCOMPARE(::listxattr(a.constData(), small, sizeof small), ssize_t(-1));
        QCOMPARE(errno, ERANGE);
        QVERIFY(!listXattrs(brief).contains("user.vantrel.decorations"));
        // Shows that the list was really read, since listXattrs also returns an empty list on
        // failure and the check above would pass on that.
        QVERIFY(listXattrs(brief).contains("user.vantrel.tier"));

        // They are the replica's to say.
        QCOMPARE(::setxattr(a.constData(), "user.vantrel.tier", "ready", 5, 0), -1);
        QCOMPARE(errno, ENOTSUP);
        // Names outside the folder's own prefix are refused too, so a program cannot store notes
        // of its own on an item.
        QCOMPARE(::setxattr(a.constData(), "user.note", "x", 1, 0), -1);
        QCOMPARE(errno, ENOTSUP);
        QCOMPARE(::removexattr(a.constData(), "user.vantrel.tier"), -1);
        QCOMPARE(errno, ENOTSUP);
        // Read again after the refusals, since an error code alone would not show that the value
        // stayed as it was.
        QCOMPARE(getXattr(archive, "user.vantrel.tier").value, std::optional<QByteArray>("frozen"));

        // A tool that reads them sees the same.
        if (!QStandardPaths::findExecutable(QStringLiteral("getfattr")).isEmpty()) {
            // Run only where the program is installed. It prints the bare value with no newline,
            // so the output is compared as it is.
            const Run getfattr = program({QStringLiteral("getfattr"), QStringLiteral("--only-values"), QStringLiteral("-n"),
                                          QStringLiteral("user.vantrel.tier"), brief});
            QCOMPARE(getfattr.out, QByteArray("ready"));
        }
    }

    // Three ways to the same action. The first row names no entry file and calls the tool
    // directly; the other two take their command from the installed desktop files.
    void restoreFromArchive_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("command-line tool") << QString();
        QTest::newRow("KDE service menu") << QStringLiteral("share/kio/servicemenus/vantrel-tavisk-files.desktop");
        QTest::newRow("file manager action") << QStringLiteral("share/file-manager/actions/vantrel-tavisk-restore-from-archive.desktop");
    }
    void restoreFromArchive()
    {
        QFETCH(QString, entry);
        // Each row gets a file of its own on the server: "KDE service menu" gives
        // "frozen-KDE-service-menu.bin". A row thus never meets a file that an earlier one has
        // already restored.
        const QString name = QStringLiteral("frozen-%1.bin").arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QByteArray bytes = randomBytes(48 * 1024);
        QString id;
        CHECKED(archivedFile(name, bytes, &id));
        const QString path = at(name);
        // Reading has to fail while the file is archived; otherwise the successful read at the end
        // would say nothing about the restore.
        QVERIFY(program({QStringLiteral("cat"), path}).code != 0);

        Run restore;
        if (entry.isEmpty()) {
            restore = ctl({QStringLiteral("action"), QStringLiteral("restore-from-archive"), path});
        } else {
            const auto groups = readDesktopFile(m_prefix + QLatin1Char('/') + entry);
            QString exec;
            // The Type tells the two formats apart. In a service menu the entry lists its actions,
            // and each has a group named "Desktop Action" plus the listed word. If none bears the
            // expected name, exec stays empty and the check for %F fails.
            if (groups.value(QStringLiteral("Desktop Entry")).value(QStringLiteral("Type")) == QLatin1String("Service")) {
                // A service menu: the action named for the restore.
                for (const QString &action : listValue(groups.value(QStringLiteral("Desktop Entry")).value(QStringLiteral("Actions")))) {
                    const DesktopGroup g = groups.value(QStringLiteral("Desktop Action ") + action);
                    if (g.value(QStringLiteral("Name")) == QLatin1String("Restore from Archive"))
                        exec = g.value(QStringLiteral("Exec"));
                }
            } else {
                // An action: its profile, shown only where a restore applies.
                const QString profile = listValue(groups.value(QStringLiteral("Desktop Entry")).value(QStringLiteral("Profiles"))).value(0);
                const DesktopGroup g = groups.value(QStringLiteral("X-Action-Profile ") + profile);
                exec = g.value(QStringLiteral("Exec"));
                const QString showIf = g.value(QStringLiteral("ShowIfTrue"));
                // The file manager runs this command to decide whether to show the entry. It must
                // print true if some selected path is archived, even when the first one is not, as
                // the third case shows.
                QCOMPARE(menuCommand(showIf, {path}).out.trimmed(), QByteArray("true"));
                QCOMPARE(menuCommand(showIf, {at(QStringLiteral("Projects/Brief.txt"))}).out.trimmed(), QByteArray("false"));
                QCOMPARE(menuCommand(showIf, {at(QStringLiteral("Projects/Brief.txt")), path}).out.trimmed(), QByteArray("true"));
                // The menu lists the actions that are installed beside it.
                const auto menu = readDesktopFile(m_prefix + QStringLiteral("/share/file-manager/actions/vantrel-tavisk-files.desktop"));
                const QStringList items = listValue(menu.value(QStringLiteral("Desktop Entry")).value(QStringLiteral("ItemsList")));
                QCOMPARE(items.size(), 3);
                // A name in the list with no file behind it would be a menu item that leads
                // nowhere.
                for (const QString &item : items)
                    QVERIFY2(QFile::exists(m_prefix + QStringLiteral("/share/file-manager/actions/") + item + QStringLiteral(".desktop")), qPrintable(item));
            }
            // With %f in its place, only the first of several selected files would be restored.
            QVERIFY2(exec.contains(QLatin1String("%F")), qPrintable(exec));
            restore = menuCommand(exec, {path});
        }
        QVERIFY2(restore.code == 0, restore.err.constData());
        // The action ended once the server took the request.
        QCOMPARE(tierOnServer(id), QStringLiteral("restoring"));

        // The archive hands the file back; the folder reads it.
        CHECKED(setTier(id, QStringLiteral("restored")));
        // The server's change alone is not enough for the checks below: the folder has to sync
        // first, and the new tier on the file shows that it has.
        CHECKED(signalWorkingSet());
        QTRY_COMPARE_WITH_TIMEOUT(getXattr(path, "user.vantrel.tier").value, std::optional<QByteArray>("restored"), 30000);
        QVERIFY(getXattr(path, "user.vantrel.decorations").value.value_or(QByteArray()).endsWith(".restored"));
        const Run cat = program({QStringLiteral("cat"), path});
        QVERIFY2(cat.code == 0, cat.err.constData());
        QVERIFY(cat.out == bytes);
    }

    // Covers both the short name of an action and its full identifier, and the two kinds of
    // request that they post for the app.
    void webActionsTellTheApp()
    {
        const QString projects = idOf(QString(), QStringLiteral("Projects"));
        QVERIFY(!projects.isEmpty());
        // Drops the requests of earlier tests, so that those found below come from the two
        // commands here. A missing folder reads as no requests.
        QDir(m_container->file(QStringLiteral("app-requests"))).removeRecursively();

        Run r = ctl({QStringLiteral("action"), QStringLiteral("open-on-web"), at(QStringLiteral("Projects/Brief.txt")), at(QStringLiteral("Invoices"))});
        QVERIFY2(r.code == 0, r.err.constData());
        r = ctl({QStringLiteral("action"), QStringLiteral("com.vantrel.tavisk.copy-link"), at(QStringLiteral("Projects"))});
        QVERIFY2(r.code == 0, r.err.constData());

        // The first selected item decides the place: the file's folder, or the folder itself.
        auto posted = [this](AppRequest::Kind kind) {
            // With several requests of one kind, the last in the order of file names is returned.
            std::optional<AppRequest::Request> found;
            for (const auto &request : appRequests())
                if (request.kind == kind)
                    found = request;
            return found;
        };
        // Waits for both kinds before looking at either, so the comparisons below do not depend on
        // when the files are written.
        QTRY_VERIFY_WITH_TIMEOUT(posted(AppRequest::Kind::openWeb) && posted(AppRequest::Kind::copyLink), 10000);
        // Brief.txt was selected first, so its folder Projects is opened; Invoices, selected
        // second, has no say.
        QCOMPARE(posted(AppRequest::Kind::openWeb)->path.value_or(QString()), QStringLiteral("/org-files/") + projects);
        // The relative part has no leading slash, so it is resolved within the path of m_web
        // instead of replacing it.
        QCOMPARE(posted(AppRequest::Kind::copyLink)->url.value_or(QString()), m_web.resolved(QUrl(QStringLiteral("org-files/") + projects)).toString());
    }

    void failuresReachTheCaller()
    {
        // A folder that exists but lies outside the mount, so the failure is about the domain and
        // not about a missing path.
        QTemporaryDir elsewhere;
        const struct {
            QStringList args;
            int code;
            const char *says;
        } cases[] = {
            {{QStringLiteral("restore-from-archive"), elsewhere.path()}, 1, "is not in a mounted domain"},
            {{QStringLiteral("com.vantrel.tavisk.other"), at(QStringLiteral("Projects"))}, 1, "3328"},
            {{QStringLiteral("frobnicate"), at(QStringLiteral("Projects"))}, 64, "unknown action"},
        };
        // Checks the exit code together with the text, since two of the cases share code 1 and
        // differ only in what they say.
        for (const auto &c : cases) {
            const Run r = ctl(QStringList{QStringLiteral("action")} + c.args);
            QVERIFY2(r.code == c.code && r.err.contains(c.says), qPrintable(c.args.join(QLatin1Char(' ')) + QStringLiteral(": ") + r.err));
        }
        // A file that is not archived needs nothing: the action succeeds and the tier stays.
        const QString brief = idOf(idOf(QString(), QStringLiteral("Projects")), QStringLiteral("Brief.txt"));
        const Run ready = ctl({QStringLiteral("action"), QStringLiteral("restore-from-archive"), at(QStringLiteral("Projects/Brief.txt"))});
        QVERIFY2(ready.code == 0, ready.err.constData());
        QCOMPARE(tierOnServer(brief), QStringLiteral("ready"));

        // A refused restore: the tool says why once the server has answered.
        const QString archive = idOf(QString(), QStringLiteral("Archive 2019.zip"));
        // The refusal below needs an archived file: with another tier the action may have nothing
        // to do and would succeed without asking for a restore.
        QCOMPARE(tierOnServer(archive), QStringLiteral("frozen"));
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("restore")},
                                          {QStringLiteral("count"), -1},
                                          {QStringLiteral("status"), 403},
                                          {QStringLiteral("error"), QStringLiteral("not_allowed")}});
        const Run refused = ctl({QStringLiteral("action"), QStringLiteral("restore-from-archive"), at(QStringLiteral("Archive 2019.zip"))});
        // Cleared before the checks, so that a failed one does not leave the fault in place for
        // later tests.
        control(QStringLiteral("clear_faults"));
        QVERIFY2(refused.code == 1 && refused.err.contains("-2005") && refused.err.contains("Only owners and admins can restore archived files."),
                 refused.err.constData());
        // A refused request must not leave the item marked as restoring.
        QCOMPARE(tierOnServer(archive), QStringLiteral("frozen"));

        // By identifiers over the bus, as the manager offers it to other programs.
        QDBusConnection bus = QDBusConnection::connectToBus(m_busAddress, QStringLiteral("tst-actions"));
        QVERIFY(bus.isConnected());
        // Sends the call with a domain, the action's identifier and a list of item identifiers,
        // and no paths. The reply comes once the action has ended, so the call waits up to two
        // minutes, the same limit as for the programs.
        auto perform = [&](const QString &domain, const QString &item) {
            auto msg = QDBusMessage::createMethodCall(QStringLiteral("com.vantrel.tavisk.FileProvider"), QStringLiteral("/com/vantrel/tavisk/FileProvider"),
                                                      QStringLiteral("com.vantrel.tavisk.FileProvider.Manager"), QStringLiteral("PerformAction"));
            msg.setArguments({domain, QStringLiteral("com.vantrel.tavisk.restore-from-archive"), QStringList{item}});
            return bus.call(msg, QDBus::Block, 120000);
        };
        const QDBusMessage unknown = perform(QStringLiteral("no-such-domain"), brief);
        QCOMPARE(unknown.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(unknown.errorName(), QStringLiteral("com.vantrel.tavisk.FileProvider.Error"));
        // The text of the D-Bus error is a JSON object, so a caller reads the code from it instead
        // of matching words.
        QCOMPARE(QJsonDocument::fromJson(unknown.errorMessage().toUtf8()).object().value(QLatin1String("code")).toInt(), -2013);

        const QDBusMessage restored = perform(m_org, archive);
        QVERIFY2(restored.type() == QDBusMessage::ReplyMessage, qPrintable(restored.errorMessage()));
        // The same file that was refused above: with the fault cleared, the request goes through.
        QCOMPARE(tierOnServer(archive), QStringLiteral("restoring"));
        // Put back for the tests after this one.
        CHECKED(setTier(archive, QStringLiteral("frozen")));
        // Qt keeps a named connection open until it is disconnected by that name, even after the
        // local object is gone.
        QDBusConnection::disconnectFromBus(QStringLiteral("tst-actions"));
    }
};

VT_TEST_MAIN(TstFpdActions)
#include "tst_fpd_actions.moc"

// Test harness: the daemon with the real extension plug-in against the development backend,
// both as real processes on loopback, and real programs on the mounted folder.
#pragma once

#include "session/AppRequest.h"
#include "tests/support/Checked.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/MountTable.h"
#include "net/HttpClient.h"
#include "session/SessionStore.h"
#include "tests/support/TempContainer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

using namespace vt;

namespace {

// The code stays -1 for a program that could not start, was killed or crashed, so a check for 0
// passes only after a normal exit.
struct Run {
    int code = -1;
    QByteArray out, err;
};

// Blocks the calling thread until the program ends. The command needs at least one entry: the
// first is the program, the rest go to it as separate arguments without a shell, so spaces and
// quotes in a path need no care here.
Run run(const QStringList &command, const QProcessEnvironment &env, int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(command.first(), command.mid(1));
    if (!p.waitForStarted(10000))
        return {};
    // Closing the program's standard input gives it end-of-file, so one that reads stdin ends
    // instead of waiting until the timeout.
    p.closeWriteChannel();
    // A program that overruns is killed, which QProcess reports as a crash exit: the caller gets
    // -1 together with whatever output was written before that.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(), p.readAllStandardError()};
}

// One request through the client's HTTP stack, waited for here.
std::optional<HttpResponse> http(HttpRequest request)
{
    // Stays empty when the request threw, which callers take as "no answer". A response with an
    // error status is still a response, so they check the status as well.
    std::optional<HttpResponse> answer;
    bool done = false;
    // The request is a by-value parameter, so it lives in the coroutine itself, while `answer` and
    // `done` are references to this function's locals. That is why the wait below must not return
    // early: a late answer would be written to variables that are gone. `done` is set after the
    // catch so that a failure ends the wait too.
    auto send = [&answer, &done](HttpRequest r) -> QCoro::Task<void> {
        try {
            auto sending = sendHttp(std::move(r));
            HttpResponse response = co_await std::move(sending);
            answer = std::move(response);
        } catch (...) {
        }
        done = true;
    };
    auto task = send(std::move(request));
    // sendHttp gives up after 60 s without a byte, so `done` always comes.
    if (!QTest::qWaitFor([&] { return done; }, 120000))
        qFatal("an HTTP request did not end");
    return answer;
}

// Each byte is the low eight bits of one draw from the global generator, so the contents differ
// from run to run and a test has to keep the array to compare against it.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *g = QRandomGenerator::global();
    for (char &c : bytes)
        c = char(g->generate() & 0xff);
    return bytes;
}

using vt::test::mountId;

} // namespace

// A test class derives from this and calls startRun() once, startTest() and stopTest() around each
// test, and stopRun() at the end. The daemon, its tool and the programs on the folder all get
// their settings from clientEnvironment(), which is what makes them meet on one bus, one backend
// and one home.
class DriveTestBase : public QObject {
    Q_OBJECT
public:
    // The backend's demo user, and the organization each test's drive is.
    static inline const QString demoEmail = QStringLiteral("demo@vantrel.test");
    // Also the name of the mounted folder: startTest() registers the drive under it and
    // waitForDomain() expects it as the last part of the mount path.
    static inline const QString orgName = QStringLiteral("Northwind Studio");

protected:

    // For the whole run: one backend, one container with the signed-in session.
    QTemporaryDir m_run;
    std::unique_ptr<test::TempContainer> m_container;
    std::unique_ptr<QProcess> m_backend;
    // The daemon and its tool meet on a bus of their own: other tests may serve the same name.
    std::unique_ptr<QProcess> m_bus;
    QString m_busAddress;
    // Kept across stopBackend(), because startBackend() reads the ports to ask for from these
    // URLs.
    QUrl m_api, m_web;
    QString m_ca, m_serviceDomain;
    QByteArray m_publishableKey, m_controlKey;
    QString m_org;
    // Taken once at sign-in by startRun() and sent as the bearer token by syncCall().
    QString m_accessToken;
    QString m_password;

    // Per test: a home folder (the daemon's state and ~/Vantrel) and the daemon.
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_daemon;
    // Empty until waitForDomain() has asked the daemon for the path; at(), folderTree() and the
    // unmount in stopDaemon() depend on it.
    QString m_mount;
    // How long a program on the folder may run before it counts as hung.
    int m_programTimeoutMs = 60000;
    int m_seedCalls = 0; // seedServerItems calls so far

    // Built anew from the current members on each call, so a process sees the values of the moment
    // it starts. The container must exist already; the home may be missing, as it is when
    // startRun() calls this before any test has begun.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = m_container->environment();
        env.insert(QStringLiteral("VANTREL_API_BASE_URL"), m_api.toString());
        env.insert(QStringLiteral("VANTREL_WEB_BASE_URL"), m_web.toString());
        env.insert(QStringLiteral("VANTREL_PUBLISHABLE_KEY"), QString::fromUtf8(m_publishableKey));
        env.insert(QStringLiteral("VANTREL_SERVICE_DOMAIN"), m_serviceDomain);
        env.insert(QStringLiteral("VANTREL_CA_CERT"), m_ca);
        if (m_home) {
            env.insert(QStringLiteral("HOME"), m_home->path());
            // The XDG variables are set along with HOME because they take precedence over it: a
            // value inherited from outside would lead programs away from the test's own home.
            env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->path() + QStringLiteral("/.local/share"));
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->path() + QStringLiteral("/.config"));
        }
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        return env;
    }
    Run program(const QStringList &command) const { return run(command, clientEnvironment(), m_programTimeoutMs); }
    // Runs a task of this process (the app's side) to its end on the real clock.
    void runTask(QCoro::Task<void> task)
    {
        // Becomes true only if the task ends normally. An exception leaves the driver before the
        // flag is set, so a task that throws shows up as this wait running out after 120 s.
        bool done = false;
        auto driver = [](QCoro::Task<void> t, bool &flag) -> QCoro::Task<void> {
            co_await std::move(t);
            flag = true;
        };
        auto running = driver(std::move(task), done);
        QTRY_VERIFY_WITH_TIMEOUT(done, 120000);
    }
    Run ctl(const QStringList &args) const { return program(QStringList{QStringLiteral(VT_CTL)} + args); }
    QString at(const QString &rel) const { return m_mount + QLatin1Char('/') + rel; }

    // ---- the backend, as the server sees it ----

    QJsonObject control(const QString &op, QJsonObject params = {})
    {
        // Inserted last, so `op` wins over an entry of that name in the parameters.
        params.insert(QStringLiteral("op"), op);
        HttpRequest r;
        r.method = "POST";
        // Resolved as a relative reference, which replaces whatever follows the last slash of the
        // base path: "/a/" gives "/a/_control", but "/a" gives "/_control".
        r.url = m_api.resolved(QUrl(QStringLiteral("_control")));
        r.header("content-type", "application/json").header("x-control-key", m_controlKey);
        r.body = QJsonDocument(params).toJson(QJsonDocument::Compact);
        const auto answer = http(r);
        if (!answer || answer->status != 200)
            qWarning("control %s answered %d", qPrintable(op), answer ? answer->status : 0);
        // A failed call is only warned about, not reported as a test failure. Callers then read
        // missing keys as empty strings, empty arrays or 0, so a test has to check the value it
        // gets.
        return answer ? QJsonDocument::fromJson(answer->body).object() : QJsonObject();
    }
    // Unlike control(), this speaks as the signed-in user, with the session's token. The caller
    // gets the raw response, so refusals can be tested by their status.
    std::optional<HttpResponse> syncCall(const QString &action, QJsonObject params)
    {
        params.insert(QStringLiteral("action"), action);
        params.insert(QStringLiteral("organization_id"), m_org);
        HttpRequest r;
        r.method = "POST";
        r.url = m_api.resolved(QUrl(QStringLiteral("functions/v1/org-files-sync-v1")));
        r.header("content-type", "application/json")
            .header("authorization", "Bearer " + m_accessToken.toUtf8())
            .header("apikey", m_publishableKey)
            .header("x-device-id", "E2E-TEST-CHECKER")
            .header("x-app-version", "1.0");
        r.body = QJsonDocument(params).toJson(QJsonDocument::Compact);
        return http(r);
    }
    QList<QJsonObject> liveItems()
    {
        // Each call fetches the whole item list again, so the result is a snapshot, and a loop
        // that waits for a change has to call this anew.
        QList<QJsonObject> out;
        const auto items = control(QStringLiteral("items"), {{QStringLiteral("organization_id"), m_org}}).value(QLatin1String("items")).toArray();
        for (const QJsonValue &v : items)
            if (v.toObject().value(QLatin1String("status")).toString() == QLatin1String("live"))
                out << v.toObject();
        return out;
    }
    // A shell command line, and a path quoted for one.
    Run sh(const QString &script) const { return program({QStringLiteral("sh"), QStringLiteral("-c"), script}); }
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'. The path is copied first
    // because replace() changes the string it is called on.
    static QString quoted(const QString &path) { return QLatin1Char('\'') + QString(path).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\''); }
    // Live server items directly in `parentId` (empty: the top).
    QList<QJsonObject> liveChildren(const QString &parentId)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &o : liveItems()) {
            // Items at the top have a null parent, which is turned into an empty string here so
            // that an empty `parentId` matches them.
            const QJsonValue parent = o.value(QLatin1String("parent_id"));
            if ((parent.isNull() ? QString() : parent.toString()) == parentId)
                out << o;
        }
        return out;
    }
    // A file made by another device in `parentId` (empty: the top); its identifier.
    QString makeServerFile(const QString &parentId, const QString &name, const QByteArray &bytes)
    {
        QJsonObject params{{QStringLiteral("organization_id"), m_org},
                           {QStringLiteral("name"), name},
                           {QStringLiteral("content_base64"), QString::fromLatin1(bytes.toBase64())},
                           {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}};
        // For the top, the key is left out rather than sent as an empty string.
        if (!parentId.isEmpty())
            params.insert(QStringLiteral("parent_id"), parentId);
        // An empty string when the item was not created, since each missing step of the lookup
        // yields an empty value.
        return control(QStringLiteral("create_item"), params).value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
    }
    // `count` files made on the server in `parentId` at once, named apart from every earlier call's.
    void seedServerItems(const QString &parentId, int count)
    {
        // The counter is raised before use, so the first call names its files with "s1-", the
        // second with "s2-", and two calls in one folder cannot collide.
        const QJsonObject answer = control(QStringLiteral("seed_items"), {{QStringLiteral("organization_id"), m_org},
                                                                          {QStringLiteral("parent_id"), parentId},
                                                                          {QStringLiteral("prefix"), QStringLiteral("s%1-").arg(++m_seedCalls)},
                                                                          {QStringLiteral("count"), count}});
        QCOMPARE(answer.value(QLatin1String("count")).toInt(), count);
    }
    // A folder at the top made by another device; its identifier.
    QString makeServerFolder(const QString &name)
    {
        return control(QStringLiteral("create_item"), {{QStringLiteral("organization_id"), m_org},
                                                       {QStringLiteral("kind"), QStringLiteral("folder")},
                                                       {QStringLiteral("name"), name},
                                                       {QStringLiteral("device_id"), QStringLiteral("OTHER-DEVICE")}})
            .value(QLatin1String("item")).toObject().value(QLatin1String("id")).toString();
    }
    // Searches the items of every status, not only the live ones, so a test can still look at an
    // item after it has stopped being live. An unknown identifier gives an empty object.
    QJsonObject serverItem(const QString &id)
    {
        const auto items = control(QStringLiteral("items"), {{QStringLiteral("organization_id"), m_org}}).value(QLatin1String("items")).toArray();
        for (const QJsonValue &v : items)
            if (v.toObject().value(QLatin1String("id")).toString() == id)
                return v.toObject();
        return {};
    }
    // The live child called `name` of `parentId` (empty: the top).
    QJsonObject serverChild(const QString &parentId, const QString &name)
    {
        for (const QJsonObject &o : liveItems()) {
            const QJsonValue parent = o.value(QLatin1String("parent_id"));
            if (o.value(QLatin1String("name")).toString() == name && (parent.isNull() ? QString() : parent.toString()) == parentId)
                return o;
        }
        return {};
    }
    QString idOf(const QString &parentId, const QString &name) { return serverChild(parentId, name).value(QLatin1String("id")).toString(); }
    // The live item at `path` below the top ("Projects/Brief.txt"); empty when there is none.
    QString idOfPath(const QString &path)
    {
        // Starts at the top and goes down one name at a time: for "Projects/Brief.txt" it finds
        // "Projects" with an empty parent, then "Brief.txt" with that folder's identifier as the
        // parent.
        QString id;
        for (const QString &name : path.split(QLatin1Char('/'))) {
            id = idOf(id, name);
            // Stopping here is necessary because an empty identifier means the top: without it,
            // "Missing/Brief.txt" would go on to find a Brief.txt at the top.
            if (id.isEmpty())
                return {};
        }
        return id;
    }
    // The organization called `name`; empty when there is none.
    QString organizationId(const QString &name)
    {
        for (const QJsonValue &o : control(QStringLiteral("state")).value(QLatin1String("organizations")).toArray())
            if (o.toObject().value(QLatin1String("name")).toString() == name)
                return o.toObject().value(QLatin1String("id")).toString();
        return {};
    }
    // The bytes the server hands out through a download link.
    std::optional<QByteArray> serverBytes(const QString &itemId)
    {
        // Takes two requests: the first, as the user, asks for a link, and the second fetches it.
        // An empty file gives an empty array, while nullopt means that one of the two failed.
        const auto link = syncCall(QStringLiteral("download_url"), {{QStringLiteral("item_id"), itemId}});
        if (!link || link->status != 200)
            return std::nullopt;
        HttpRequest get;
        // Resolving against the API address accepts both a relative link and a complete one, which
        // is kept as it is.
        get.url = m_api.resolved(QUrl(QJsonDocument::fromJson(link->body).object().value(QLatin1String("url")).toString()));
        const auto body = http(get);
        if (!body || body->status != 200)
            return std::nullopt;
        return body->body;
    }
    // Every live item as a path below the top: "d Projects/Website", "f 51 Projects/Brief.txt".
    QStringList serverTree()
    {
        const QList<QJsonObject> items = liveItems();
        // Indexed by identifier so that the walk up to the top needs no further requests.
        QHash<QString, QJsonObject> byId;
        for (const QJsonObject &o : items)
            byId.insert(o.value(QLatin1String("id")).toString(), o);
        QStringList lines;
        for (const QJsonObject &o : items) {
            QStringList names;
            QJsonObject at = o;
            // Climbs from the item to the top, putting each name in front. The limit makes the
            // walk end even if parents form a loop.
            for (int depth = 0; depth < 64; ++depth) {
                names.prepend(at.value(QLatin1String("name")).toString());
                const QJsonValue parent = at.value(QLatin1String("parent_id"));
                if (parent.isNull())
                    break;
                at = byId.value(parent.toString());
            }
            const bool folder = o.value(QLatin1String("kind")).toString() == QLatin1String("folder");
            // This must stay the same format as the find output in folderTree(), because the two
            // lists are meant to be compared line by line. The size is read as a 64-bit integer,
            // so large files keep their exact value.
            lines << (folder ? QStringLiteral("d ") : QStringLiteral("f %1 ").arg(o.value(QLatin1String("size_bytes")).toInteger()))
                    + names.join(QLatin1Char('/'));
        }
        lines.sort();
        return lines;
    }
    // The same picture of the mounted folder, by find(1).
    QStringList folderTree()
    {
        // %P prints the path without the starting folder and -mindepth 1 leaves out that folder
        // itself, so lines begin at the top of the drive as in serverTree(). Only folders and
        // regular files are listed.
        const Run find = program({QStringLiteral("find"), m_mount, QStringLiteral("-mindepth"), QStringLiteral("1"), QStringLiteral("("),
                                  QStringLiteral("-type"), QStringLiteral("d"), QStringLiteral("-printf"), QStringLiteral("d %P\\n"),
                                  QStringLiteral(")"), QStringLiteral("-o"), QStringLiteral("("), QStringLiteral("-type"),
                                  QStringLiteral("f"), QStringLiteral("-printf"), QStringLiteral("f %s %P\\n"), QStringLiteral(")")});
        // The error takes the place of the listing, so a comparison with serverTree() fails and
        // shows the reason.
        if (find.code != 0)
            return {QStringLiteral("find failed: ") + QString::fromLocal8Bit(find.err)};
        QStringList lines = QString::fromUtf8(find.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // find lists entries in directory order; sorting both sides the same way makes the lists
        // comparable.
        lines.sort();
        return lines;
    }
    // How many backend requests with this key (an action name, "storage_get", ...) arrived.
    int requestCount(const QString &key, bool clear = false)
    {
        int n = 0;
        // The comparison counts as 1 or 0. `clear` travels with the same request that returns the
        // list.
        for (const QJsonValue &v : control(QStringLiteral("requests"), {{QStringLiteral("clear"), clear}}).value(QLatin1String("requests")).toArray())
            n += v.toObject().value(QLatin1String("key")).toString() == key;
        return n;
    }
    void failUploads()
    {
        // A dropped answer: the server cannot be reached for the extension.
        control(QStringLiteral("fault"), {{QStringLiteral("match"), QStringLiteral("start_upload")},
                                          {QStringLiteral("count"), -1},
                                          {QStringLiteral("drop"), true}});
    }

    // ---- the daemon ----

    QString daemonLog() const
    {
        QFile f(m_home->path() + QStringLiteral("/daemon.log"));
        // Only the last 6000 bytes, to keep failure messages readable. As the log is appended to,
        // these come from the latest daemon when a test has restarted it.
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll().right(6000)) : QString();
    }
    // Needs m_home, which holds the log and the daemon's state. A failed check returns only from
    // this function, so the caller has to look at the outcome before going on.
    void startDaemon()
    {
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessEnvironment(clientEnvironment());
        // Both streams go to one file, and appending keeps them from overwriting each other and
        // preserves the log of an earlier start in the same test.
        m_daemon->setStandardOutputFile(m_home->path() + QStringLiteral("/daemon.log"), QIODevice::Append);
        m_daemon->setStandardErrorFile(m_home->path() + QStringLiteral("/daemon.log"), QIODevice::Append);
        m_daemon->start(QStringLiteral(VT_DAEMON), {QStringLiteral("--plugin"), QStringLiteral(VT_PLUGIN)});
        QVERIFY(m_daemon->waitForStarted(10000));
        // A started process may not answer yet, so the tool is run again and again until the
        // daemon replies to it.
        QTRY_VERIFY2_WITH_TIMEOUT(ctl({QStringLiteral("list")}).code == 0, qPrintable(daemonLog()), 20000);
    }
    // Waits until the domain's folder is mounted and its working set is in the replica.
    void waitForDomain()
    {
        Run url;
        // The assignment is inside the condition so that `url` holds the output of the attempt
        // that succeeded.
        QTRY_VERIFY2_WITH_TIMEOUT((url = ctl({QStringLiteral("url"), m_org})).code == 0, qPrintable(daemonLog()), 20000);
        m_mount = QString::fromLocal8Bit(url.out.trimmed());
        // Named after the organization.
        QCOMPARE(m_mount, m_home->path() + QStringLiteral("/Vantrel/") + orgName);
        // Knowing the path does not prove that anything is mounted there: a file written too early
        // would land in the plain folder below the mount.
        QTRY_VERIFY2_WITH_TIMEOUT(mountId(m_mount) >= 0, qPrintable(daemonLog()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(domainLine().contains("\tidle\t"), (domainLine() + '\n' + daemonLog().toLocal8Bit()).constData(), 30000);
    }
    QByteArray domainLine() const
    {
        // The tab after the identifier makes it match as a whole field, not as the beginning of a
        // longer one. The line is empty when the tool fails or the domain is not listed.
        for (const QByteArray &line : ctl({QStringLiteral("list")}).out.split('\n'))
            if (line.startsWith(m_org.toUtf8() + '\t'))
                return line;
        return {};
    }
    int pendingCount() const
    {
        const QByteArray line = domainLine();
        const int at = line.indexOf("\tpending ");
        // Skips the nine characters of tab, "pending" and space, then reads up to the next tab: a
        // field "pending 3" gives 3. Without the field the result is -1, so "not listed" is not
        // mistaken for "nothing pending".
        return at < 0 ? -1 : line.mid(at + 9).split('\t').value(0).toInt();
    }
    // May be called when no daemon is running and does nothing then, so both startTest() and
    // stopRun() can call it as a precaution. m_mount is left as it was.
    void stopDaemon()
    {
        if (!m_daemon)
            return;
        if (m_daemon->state() != QProcess::NotRunning) {
            // The daemon is first asked to end, with 20 s to do so, and killed only if it does
            // not.
            m_daemon->terminate();
            if (!m_daemon->waitForFinished(20000)) {
                m_daemon->kill();
                m_daemon->waitForFinished();
            }
        }
        m_daemon.reset();
        // A daemon that was killed can leave its mount behind, and removing the home folder would
        // then run into a dead file system. The lazy option detaches it even while a program still
        // has something open there.
        if (!m_mount.isEmpty() && mountId(m_mount) >= 0)
            run({QStringLiteral("fusermount3"), QStringLiteral("-u"), QStringLiteral("-z"), m_mount}, QProcessEnvironment::systemEnvironment());
    }
    void signalWorkingSet() { QCOMPARE(ctl({QStringLiteral("signal"), m_org}).code, 0); }
    void writeLocal(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        // Opening for writing only creates the file or empties an existing one, so the bytes
        // replace its contents.
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
        f.close();
    }


    // Lifecycle, called from the test's initTestCase, cleanupTestCase, init and cleanup.
    void startRun()
    {
        // The three requirements are checked before anything is started, so a skipped run has no
        // processes to clean up.
        if (!QFile::exists(QStringLiteral("/dev/fuse")))
            QSKIP("no /dev/fuse: FUSE is not available here");
        if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
            QSKIP("no fusermount3: FUSE is not available here");
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("no dbus-daemon: the daemon needs a bus");
        QVERIFY(m_run.isValid());
        // The bus comes first because clientEnvironment() passes its address to every process
        // started later.
        CHECKED(vt::test::startPrivateBus(m_bus, m_busAddress));
        m_container = std::make_unique<test::TempContainer>();

        // The demo users' password for this run only.
        m_password = QString::fromLatin1(randomBytes(12).toHex());
        CHECKED(startBackend());
        // Checked before the sign-in, so the run stops if the backend names an address that is not
        // on this machine.
        QVERIFY(m_api.host() == QLatin1String("127.0.0.1") || m_api.host() == QLatin1String("localhost") || m_api.host() == QLatin1String("::1"));

        // This process is the app: same backend, same container.
        const QProcessEnvironment client = clientEnvironment();
        // The client code in this process reads its settings from the environment too, so they are
        // set before the sign-in below uses them.
        for (const char *name : {"VANTREL_API_BASE_URL", "VANTREL_WEB_BASE_URL", "VANTREL_PUBLISHABLE_KEY", "VANTREL_SERVICE_DOMAIN", "VANTREL_CA_CERT"})
            qputenv(name, client.value(QLatin1String(name)).toUtf8());
        // The backend brings its own certificate authority, which this process has to accept
        // before it can connect.
        installExtraCACertificate(m_ca);

        m_org = organizationId(orgName);
        QVERIFY(!m_org.isEmpty());

        std::optional<StoredSession> session;
        bool failed = false;
        // Exceptions are caught and turned into `failed`, so the wait below ends at once on a
        // refused sign-in instead of after 60 s; the check after it then fails the run.
        auto signIn = [&session, &failed](QString email, QString pw) -> QCoro::Task<void> {
            try {
                auto signing = SessionStore::shared().signIn(std::move(email), std::move(pw));
                StoredSession s = co_await std::move(signing);
                session = std::move(s);
            } catch (...) {
                failed = true;
            }
        };
        auto signing = signIn(demoEmail, m_password);
        QTRY_VERIFY_WITH_TIMEOUT(session || failed, 60000);
        QVERIFY(session);
        // The daemon runs with the same container, so the session has to be on disk there for it
        // to be signed in as well.
        QVERIFY(QFile::exists(m_container->file(QStringLiteral("session.json"))));
        m_accessToken = session->accessToken;
    }

    // The backend on the ports it had (any free ones the first time), with the same data.
    void startBackend()
    {
        const QString urlFile = m_run.path() + QStringLiteral("/backend.json");
        // The file tells when the backend is ready. One left from an earlier start would end the
        // wait at once and hand out its old contents.
        QFile::remove(urlFile);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VANTREL_DEVBACKEND_PASSWORD"), m_password);
        // Port 0 asks for any free port the first time. If the backend then reports port 40123, a
        // restart passes 40123, so a daemon started in between, which has the address in its
        // environment, can reach it again.
        const QString apiPort = QString::number(m_api.isValid() ? m_api.port() : 0);
        const QString webPort = QString::number(m_web.isValid() ? m_web.port() : 0);
        m_backend = std::make_unique<QProcess>();
        m_backend->setProcessEnvironment(env);
        m_backend->setStandardOutputFile(m_run.path() + QStringLiteral("/backend.log"), QIODevice::Append);
        m_backend->setStandardErrorFile(m_run.path() + QStringLiteral("/backend.log"), QIODevice::Append);
        m_backend->start(QStringLiteral(VT_DEVBACKEND),
                         {QStringLiteral("--data-dir"), m_run.path() + QStringLiteral("/backend"), QStringLiteral("--port"), apiPort,
                          QStringLiteral("--web-port"), webPort, QStringLiteral("--url-file"), urlFile,
                          QStringLiteral("--enable-control")});
        QVERIFY(m_backend->waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(urlFile), 30000);
        QFile f(urlFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject info = QJsonDocument::fromJson(f.readAll()).object();
        // Everything is read again after each start, so the addresses and keys match the backend
        // that is running now.
        m_api = QUrl(info.value(QLatin1String("api_base_url")).toString());
        m_web = QUrl(info.value(QLatin1String("web_base_url")).toString());
        m_ca = info.value(QLatin1String("ca_certificate")).toString();
        m_serviceDomain = info.value(QLatin1String("service_domain")).toString();
        m_publishableKey = info.value(QLatin1String("publishable_key")).toString().toUtf8();
        m_controlKey = info.value(QLatin1String("control_key")).toString().toUtf8();
        QVERIFY(m_api.isValid() && QFile::exists(m_ca) && !m_controlKey.isEmpty());
    }
    // The server goes away: its ports refuse connections until startBackend().
    void stopBackend()
    {
        // Expects a backend started earlier. The process object stays, no longer running, until
        // startBackend() replaces it, and the data folder is untouched.
        m_backend->terminate();
        if (!m_backend->waitForFinished(10000)) {
            m_backend->kill();
            m_backend->waitForFinished();
        }
    }

    void stopRun()
    {
        // cleanup() does not run after a failed init().
        stopDaemon();
        m_home.reset();
        // Backend and bus go last because the daemon uses both. The pointers are null when
        // startRun() skipped or failed before creating them.
        for (QProcess *p : {m_backend.get(), m_bus.get()}) {
            if (!p || p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
            p->waitForFinished();
        }
    }

    void startTest()
    {
        // Must come before the new home replaces the old one: that deletes the old folder, which
        // must no longer have a drive mounted in it.
        stopDaemon();
        m_home = std::make_unique<QTemporaryDir>();
        // Prevents the previous test's path from being used before waitForDomain() has set the new
        // one.
        m_mount.clear();
        CHECKED(startDaemon());
        // The tool talks to the running daemon, so this follows startDaemon(), and the folder can
        // only appear once the domain is added.
        QCOMPARE(ctl({QStringLiteral("add"), m_org, orgName}).code, 0);
        CHECKED(waitForDomain());
    }

    void stopTest()
    {
        // The log lies in the home folder, so it has to be printed before that is removed; without
        // a home there is no log to read.
        if (QTest::currentTestFailed() && m_home)
            qWarning("daemon log:\n%s", qPrintable(daemonLog()));
        stopDaemon();
        m_home.reset();
    }

};

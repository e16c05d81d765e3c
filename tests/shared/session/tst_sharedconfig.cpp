#include "tests/support/ChildProcess.h"
#include "session/SessionLock.h"
#include "session/SharedConfig.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vt;
using namespace vt::test;

namespace {

// The marker text for a file that cannot be opened keeps it distinct from an empty file and makes
// a failed comparison show the cause.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// QFile closes as it goes out of scope, so the bytes are written out before the caller's next
// step. A failed open records a test failure but returns from this helper only; the calling test
// carries on.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

// Prints this process's device identifier once `go` exists, so that several start together.
VT_CHILD_ROLE(deviceid)
{
    const QString go = args.value(0);
    // The short sleep keeps waiting children close together when the marker appears. There is no
    // timeout here, so the caller must create the file.
    while (!QFile::exists(go))
        QThread::msleep(1);
    printf("%s\n", qPrintable(deviceID()));
    return 0;
}

// Holds "session.lock" until `release` exists.
VT_CHILD_ROLE(holdlock)
{
    const QString release = args.value(0);
    withSessionLockBlocking([&] {
        // Printed from inside the callback, so a parent that reads this line knows the lock is
        // held.
        printf("locked\n");
        // Output to a pipe is buffered. Without the flush the parent would wait for "locked" while
        // this process waits for a release file that is written only after that line is read.
        fflush(stdout);
        while (!QFile::exists(release))
            QThread::msleep(5);
    });
    return 0;
}

// Reports whether it inherited a descriptor of "session.lock".
VT_CHILD_ROLE(inherited)
{
    // 0 to 2 are the standard streams, so the search starts at 3.
    for (int fd = 3; fd < 256; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminator, hence the byte kept back for it. It gives -1 for a number
        // that is not open, which is skipped.
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            if (QByteArray(target).endsWith("session.lock")) {
                printf("inherited\n");
                return 0;
            }
        }
    }
    printf("clean\n");
    return 0;
}

// Qt Test runs the private slots as tests, and a slot with a "_data" twin runs once per row.
class TestSharedConfig : public QObject {
    Q_OBJECT
private slots:
    void containerIsPrivateAndCanBeAbsent()
    {
        {
            TempContainer c;
            const auto url = appGroupContainerURL();
            QVERIFY(url);
            QVERIFY(url->endsWith(QLatin1String(TempContainer::group)));
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(*url).constData(), &st), 0);
            // The mask drops the file type bits and leaves the permissions: access for the owner
            // alone.
            QCOMPARE(int(st.st_mode & 0777), 0700);
        }
        TempContainer none(TempContainer::absent);
        QVERIFY(!appGroupContainerURL());
    }

    void storedIdentifier_data()
    {
        QTest::addColumn<QByteArray>("stored");
        // True means the stored text is returned and the file left alone; false means both are
        // replaced by a new identifier.
        QTest::addColumn<bool>("kept");
        QTest::newRow("upper-case") << QByteArray("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0") << true;
        QTest::newRow("lower-case kept as read") << QByteArray("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") << true;
        // 37 bytes instead of 36: the text must match exactly, with no trimming.
        QTest::newRow("trailing line end") << QByteArray("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n") << false;
        QTest::newRow("leading space") << QByteArray(" 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0") << false;
        QTest::newRow("braces") << QByteArray("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}") << false;
        QTest::newRow("garbage") << QByteArray("not an id") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void storedIdentifier()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, kept);
        TempContainer c;
        writeRaw(c.file("device-id"), stored);
        const QString id = loadOrCreateDeviceID(appGroupContainerURL());
        if (kept) {
            QCOMPARE(id.toUtf8(), stored);
            QCOMPARE(readAll(c.file("device-id")), stored);
        } else {
            QVERIFY(isUUIDText(id));
            // New identifiers are upper-case, though a stored lower-case one is not converted.
            QCOMPARE(id, id.toUpper());
            QCOMPARE(readAll(c.file("device-id")), id.toUtf8());
        }
    }

    void missingIdentifierIsCreatedOnce()
    {
        TempContainer c;
        const QString first = loadOrCreateDeviceID(appGroupContainerURL());
        QVERIFY(isUUIDText(first));
        QCOMPARE(first.size(), 36);
        QCOMPARE(readAll(c.file("device-id")), first.toUtf8());
        QCOMPARE(loadOrCreateDeviceID(appGroupContainerURL()), first);
    }

    void noContainerGivesAFreshIdentifierAndWritesNothing()
    {
        TempContainer c(TempContainer::absent);
        const QString a = loadOrCreateDeviceID(appGroupContainerURL());
        const QString b = loadOrCreateDeviceID(appGroupContainerURL());
        QVERIFY(isUUIDText(a) && isUUIDText(b));
        QVERIFY(a != b);
        QVERIFY(!QFile::exists(c.file("device-id")));
        // The directory itself must not have been created either.
        QVERIFY(!QDir(QFileInfo(c.file("x")).path()).exists());
        // And two processes differ too.
        auto p1 = startChild("deviceid", {QStringLiteral("/")}, c.environment());
        // The root directory always exists, so neither child waits for a marker.
        auto p2 = startChild("deviceid", {QStringLiteral("/")}, c.environment());
        const QByteArray id1 = readChildLine(*p1), id2 = readChildLine(*p2);
        // Needed because a child that printed nothing would also differ from the other and satisfy
        // the next check.
        QVERIFY(!id1.isEmpty() && !id2.isEmpty());
        QVERIFY(id1 != id2);
    }

    void processesStartingTogetherAgree()
    {
        for (int round = 0; round < 3; ++round) {
            TempContainer c;
            // The round number gives each round its own marker, so one left by an earlier round
            // cannot release the children early.
            const QString go = c.path() + QStringLiteral("/../go-") + QString::number(round);
            std::vector<std::unique_ptr<QProcess>> children;
            for (int i = 0; i < 4; ++i)
                children.push_back(startChild("deviceid", {go}, c.environment()));
            // Written after all four children are launched, so that they compete to create the
            // identifier.
            writeRaw(go, "go");
            QSet<QByteArray> ids;
            for (auto &p : children) {
                const QByteArray id = readChildLine(*p);
                QVERIFY(isUUIDText(QString::fromLatin1(id)));
                ids.insert(id);
                p->waitForFinished();
            }
            // Equal identifiers collapse in the set, so four agreeing children leave one entry,
            // which must also be what the file holds.
            QCOMPARE(ids.size(), 1);
            QCOMPARE(readAll(c.file("device-id")), *ids.begin());
        }
    }

    void lockWaitsForAnotherProcessWithoutBlockingTheLoop()
    {
        TempContainer c;
        const QString release = c.path() + QStringLiteral("/../release");
        auto holder = startChild("holdlock", {release}, c.environment());
        // Waiting for this line ensures the child has the lock before this process asks for it.
        QCOMPARE(readChildLine(*holder), QByteArray("locked"));

        bool ran = false;
        // The lambda is named because a coroutine reads its captures from the lambda object, which
        // must outlive the suspended task.
        auto guarded = [&]() -> QCoro::Task<void> { co_await withSessionLock([&] { ran = true; }); };
        auto task = guarded();
        // The loop keeps turning while the lock is held elsewhere: a waiter that blocked this
        // thread would never let these turns happen. Counted in turns, not time, so that a busy
        // machine cannot make too few of them.
        int turns = 0;
        QElapsedTimer t;
        t.start();
        // Both limits must be met: 20 quick turns may take far less than 200 ms, and a slow
        // machine may pass 200 ms after only a few turns.
        while (turns < 20 || t.elapsed() < 200) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            ++turns;
        }
        QVERIFY(!ran);
        writeRaw(release, "x");
        // Keeps the event loop running while it waits, so the suspended task can resume.
        QTRY_VERIFY_WITH_TIMEOUT(ran, 10000);
        holder->waitForFinished();
    }

    void lockFileIsNotInheritedByChildren()
    {
        TempContainer c;
        const int fd = openSessionLockFile(c.path());
        QVERIFY(fd >= 0);
        QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        struct stat st {};
        QCOMPARE(::fstat(fd, &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        // A flock belongs to the open file description, so a child that inherited the descriptor
        // could keep the lock held after this process closed its own.
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        auto child = startChild("inherited", {}, c.environment());
        QCOMPARE(readChildLine(*child), QByteArray("clean"));
        child->waitForFinished();
        ::close(fd);
    }

    void bundleRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("extension");
        QTest::newRow("extension") << "/opt/Vantrel Tavisk.app/PlugIns/VantrelFilesProvider.appex" << true;
        QTest::newRow("extension, trailing slash") << "/x/VantrelFilesProvider.appex/" << true;
        QTest::newRow("app") << "/opt/Vantrel Tavisk.app" << false;
        // The suffix counts only at the end of the path, apart from a trailing slash.
        QTest::newRow("appex inside the name") << "/x/y.appex.bak" << false;
    }
    void bundleRules()
    {
        QFETCH(QString, path);
        QFETCH(bool, extension);
        QCOMPARE(isAppExtensionPath(path), extension);
    }

    void appVersionReadsTextOnly()
    {
        QCOMPARE(appVersionFromInfo({{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("2.3.1")}}),
                 QStringLiteral("2.3.1"));
        QCOMPARE(appVersionFromInfo({}), QString());
        // A number gives an empty string, not "5".
        QCOMPARE(appVersionFromInfo({{QStringLiteral("CFBundleShortVersionString"), 5}}), QString());
    }

    void pathsAppendToBaseURLs()
    {
        QCOMPARE(urlByAppendingPath(QUrl(QStringLiteral("https://api.example.test/")), QStringLiteral("auth/v1/token")),
                 QUrl(QStringLiteral("https://api.example.test/auth/v1/token")));
        // The base path is kept and the two parts meet in a single slash.
        QCOMPARE(urlByAppendingPath(QUrl(QStringLiteral("https://h.test/base")), QStringLiteral("/rest/v1/user_roles")),
                 QUrl(QStringLiteral("https://h.test/base/rest/v1/user_roles")));
        // The escapes must survive: decoded, %2F would split the name into two segments and %3F
        // would start a query.
        const QUrl encoded = urlByAppendingPath(QUrl(QStringLiteral("https://w.test/")), QStringLiteral("org-files/a%2Fb%3Fc"));
        QCOMPARE(encoded.toString(QUrl::FullyEncoded), QStringLiteral("https://w.test/org-files/a%2Fb%3Fc"));
    }
};

VT_TEST_MAIN(TestSharedConfig)
#include "tst_sharedconfig.moc"

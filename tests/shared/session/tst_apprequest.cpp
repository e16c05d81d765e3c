/*
 * Exercises the requests that processes hand to each other as JSON files in a shared container
 * directory: encoding, posting, draining in time order and waking an observer. Tests that touch
 * files first create a TempContainer, because the request directory is resolved from it, and the
 * drain tests install a FakeClock before they read the time. The drain tests write their input by
 * hand, which lets them pick file names, ages and malformed content. One test runs the "post" role
 * in a child process, so that the wake-up has to cross a process boundary.
 */
#include "session/AppRequest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vt;
using namespace vt::test;

namespace {

// A failed QVERIFY returns from this helper alone: the test is marked as failed, but its body
// carries on. The file is closed on return, so its bytes are on disk before a drain looks for
// them.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// `at` is on the same scale as nowReferenceSeconds(). Without a name the key is left out, not
// written as null.
QString requestJson(const char *kind, double at, const char *name = nullptr)
{
    QJsonObject o{{"kind", kind}, {"at", at}};
    if (name)
        o.insert("name", name);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// Posts one request into the container it is pointed at.
VT_CHILD_ROLE(post)
{
    auto r = AppRequest::Request::make(AppRequest::Kind::restoreReady);
    r.name = args.value(0);
    AppRequest::post(r);
    return 0;
}

class TestAppRequest : public QObject {
    Q_OBJECT
private slots:
    void minimalRequestHasOnlyKindAndAt()
    {
        // Filled in by hand so that `at` is a known value; 12.5 is exact in binary, so the round
        // trip can be compared without rounding.
        AppRequest::Request r;
        r.kind = AppRequest::Kind::updateRequired;
        r.at = 12.5;
        const QJsonObject o = QJsonDocument::fromJson(r.toJson()).object();
        // QJsonObject returns its keys sorted. The exact list proves that unset optional fields
        // are omitted.
        QCOMPARE(o.keys(), (QStringList{"at", "kind"}));
        QCOMPARE(o.value("kind").toString(), QStringLiteral("updateRequired"));
        const auto back = AppRequest::Request::fromJson(r.toJson());
        QVERIFY(back);
        QVERIFY(!back->name && !back->tier && !back->path && !back->url && !back->detail);
        QCOMPARE(back->at, 12.5);
    }

    void everyFieldRoundTrips()
    {
        auto r = AppRequest::Request::make(AppRequest::Kind::uploadFailed);
        r.name = "a.txt";
        r.tier = "cold";
        r.path = "/org-files/x";
        r.url = "https://w.test/x";
        r.detail = "Refused";
        const auto back = AppRequest::Request::fromJson(r.toJson());
        QVERIFY(back);
        QCOMPARE(back->kind, AppRequest::Kind::uploadFailed);
        QCOMPARE(*back->name, QStringLiteral("a.txt"));
        QCOMPARE(*back->tier, QStringLiteral("cold"));
        QCOMPARE(*back->path, QStringLiteral("/org-files/x"));
        QCOMPARE(*back->url, QStringLiteral("https://w.test/x"));
        QCOMPARE(*back->detail, QStringLiteral("Refused"));
    }

    void drainKeepsFreshRequestsInTimeOrderAndDeletesEveryRequestFile()
    {
        TempContainer c;
        FakeClock clock;
        clock.install();
        // The fake clock stands still, so ages are exact when the drain runs: 59 s is still fresh,
        // 60 s is already too old.
        const double now = clock.nowReferenceSeconds();
        const QString dir = *AppRequest::directory();
        // written in the order B, A, C with A < B < C
        writeRaw(dir + "/b.json", requestJson("openWeb", now - 20, "B").toUtf8());
        writeRaw(dir + "/a.json", requestJson("openWeb", now - 30, "A").toUtf8());
        writeRaw(dir + "/c.json", requestJson("openWeb", now - 1, "C").toUtf8());
        writeRaw(dir + "/fresh59.json", requestJson("copyLink", now - 59, "59").toUtf8());
        writeRaw(dir + "/old60.json", requestJson("copyLink", now - 60, "60").toUtf8());
        // A request dated ahead of the clock has a negative age (-3600 s), so it counts as fresh
        // and sorts last.
        writeRaw(dir + "/future.json", requestJson("restoreReady", now + 3600, "future").toUtf8());
        // This request and the next two cannot be decoded. They yield nothing, yet their files
        // must go, or every later drain would meet them again.
        writeRaw(dir + "/unknown-kind.json", requestJson("explode", now).toUtf8());
        writeRaw(dir + "/no-at.json", R"({"kind":"openWeb"})");
        writeRaw(dir + "/garbage.json", "{{{");
        // The suffix match is case-sensitive: the content is a valid request, but the file is
        // neither read nor deleted.
        writeRaw(dir + "/upper.JSON", requestJson("openWeb", now, "upper").toUtf8());
        writeRaw(dir + "/notes.txt", "keep me");

        const auto drained = AppRequest::drain();
        QStringList names;
        for (const auto &r : drained)
            names << *r.name;
        // Ordered by `at`: now-59, now-30, now-20, now-1, now+3600. Neither file names nor writing
        // order play a part.
        QCOMPARE(names, (QStringList{"59", "A", "B", "C", "future"}));
        QStringList left = QDir(dir).entryList(QDir::Files);
        left.sort();
        QCOMPARE(left, (QStringList{"notes.txt", "upper.JSON"}));
    }

    // Only regular files are read: a FIFO, a huge file, links (to a device, to a request
    // outside) and a folder neither block the drain nor fill memory; none is followed.
    void drainReadsOnlySmallRegularFiles()
    {
        TempContainer c;
        FakeClock clock;
        clock.install();
        const double now = clock.nowReferenceSeconds();
        const QString dir = *AppRequest::directory();
        writeRaw(dir + "/good.json", requestJson("openWeb", now, "good").toUtf8());
        // Opening a FIFO for reading normally blocks until a writer appears, so a drain that
        // opened it that way would hang here.
        QCOMPARE(::mkfifo(QFile::encodeName(dir + "/fifo.json").constData(), 0600), 0);
        // A valid request padded past any real request's size, and 100 MB (sparse).
        writeRaw(dir + "/padded.json", requestJson("openWeb", now, "padded").toUtf8() + QByteArray(70 * 1024, ' '));
        // Both oversized files start with a valid request, and trailing spaces are legal JSON, so
        // the padded one (71,680 extra bytes) has to be turned away for its size, not by the
        // parser.
        writeRaw(dir + "/huge.json", requestJson("openWeb", now, "huge").toUtf8());
        QVERIFY(QFile::resize(dir + "/huge.json", 100 * 1024 * 1024));
        QVERIFY(QFile::link("/dev/zero", dir + "/zero.json"));
        writeRaw(c.file("outside.json"), requestJson("openWeb", now, "outside").toUtf8());
        QVERIFY(QFile::link(c.file("outside.json"), dir + "/link.json"));
        QVERIFY(QDir().mkpath(dir + "/folder.json"));

        const auto drained = AppRequest::drain();
        QStringList names;
        for (const auto &r : drained)
            names << *r.name;
        // The listing below asks for System entries as well, because Qt leaves FIFOs and broken
        // links out of a plain file listing.
        QCOMPARE(names, QStringList{"good"});
        // Every request entry but the folder is gone; the link's target stays.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList{"folder.json"});
        QVERIFY(QFile::exists(c.file("outside.json")));
    }

    void postWritesOneFileNamedByAnUpperCaseUUID()
    {
        TempContainer c;
        AppRequest::post(AppRequest::Request::make(AppRequest::Kind::archivedOpen));
        const QStringList files = QDir(*AppRequest::directory()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.json$")
                    .match(files.first())
                    .hasMatch());
    }

    void anotherProcessesPostWakesTheObserver()
    {
        TempContainer c;
        int wakes = 0;
        // Declared after the counter and so destroyed before it, which keeps the lambda's
        // reference valid for as long as the owner exists.
        QObject owner;
        QVERIFY(observeAppRequests(&owner, [&] { ++wakes; }));
        // The environment points the child at this container; both processes must resolve the same
        // directory.
        auto child = startChild("post", {QStringLiteral("from-child")}, c.environment());
        QVERIFY(child->waitForFinished(30000));
        QCOMPARE(child->exitCode(), 0);
        // Waiting for the child does not run this thread's event loop, so the wake-up is delivered
        // here.
        QTRY_VERIFY_WITH_TIMEOUT(wakes >= 1, 30000);
        const auto drained = AppRequest::drain();
        QCOMPARE(drained.size(), 1);
        QCOMPARE(*drained.first().name, QStringLiteral("from-child"));
    }

    void postWithoutAContainerDoesNothing()
    {
        TempContainer c;
        int wakes = 0;
        QObject owner;
        QVERIFY(observeAppRequests(&owner, [&] { ++wakes; }));
        {
            // Hides the outer container until the closing brace. The observer was attached before
            // that, so a post that still reached the outer directory would raise `wakes`.
            TempContainer none(TempContainer::absent);
            QVERIFY(!AppRequest::directory());
            AppRequest::post(AppRequest::Request::make(AppRequest::Kind::openWeb));
            QVERIFY(AppRequest::drain().isEmpty());
        }
        FakeClock::settle();
        // Gives a late notification real time to arrive; checking for zero at once would prove
        // little.
        QTest::qWait(100);
        QCOMPARE(wakes, 0);
        QCOMPARE(QDir(c.path() + "/app-requests").entryList(QDir::Files).size(), 0);
        // The observer is live: a post with the container wakes it.
        AppRequest::post(AppRequest::Request::make(AppRequest::Kind::openWeb));
        QTRY_COMPARE_WITH_TIMEOUT(wakes, 1, 30000);
    }
};

VT_TEST_MAIN(TestAppRequest)
#include "tst_apprequest.moc"

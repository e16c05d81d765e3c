/*
 * Checks the state an extension keeps between runs: cursors and refused deletes in the defaults,
 * and a JSON marker file of running restores in the container. The state is kept per organization,
 * and the tests look at it both through the functions under test and directly in the store or the
 * file. A new fixture surrounds each test, so nothing stored by one can reach the next.
 */
#include "tests/extension/ExtensionTestSupport.h"
#include "extension/RestoreTracking.h"
#include "extension/SyncState.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <vector>

using namespace vt;
using namespace vt::test;

Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Has static storage, so the thread lambdas below can use it without capturing it.
const QString org = QStringLiteral("org-1");

// Without a name the item is called after its id, so "r" becomes "r.pdf" in the expected markers.
RemoteItem item(const QString &id, const QString &tier, const QString &status = QStringLiteral("live"),
                const QString &name = {})
{
    RemoteItem r;
    r.id = id;
    r.name = name.isEmpty() ? id + QStringLiteral(".pdf") : name;
    r.kind = QStringLiteral("file");
    r.tier = tier;
    r.status = status;
    return r;
}

// A missing file gives a special entry, so it cannot be mistaken for a marker that exists but is
// empty. Unreadable JSON does come back as an empty object.
QJsonObject markerFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject{{"<missing>", true}};
    return QJsonDocument::fromJson(f.readAll()).object();
}

} // namespace

class TestState : public QObject {
    Q_OBJECT

    FakeClock m_clock;
    // Declared after the clock it is built with, so it is destroyed before that clock.
    std::unique_ptr<ExtensionFixture> m_fx;

private slots:
    // Qt Test calls init and cleanup around every test function and every data row, so rows do not
    // share stored values either.
    void init() { m_fx = std::make_unique<ExtensionFixture>(m_clock); }
    void cleanup() { m_fx.reset(); }

    void nothingStored()
    {
        // Nothing stored must read as an empty optional, which callers can tell from an empty
        // cursor.
        QVERIFY(!SyncState::snapshotCursor(org));
        QVERIFY(!SyncState::workingSetCursor(org));
        QVERIFY(!SyncState::seenSequence(org));
        QVERIFY(SyncState::rejectedDeletes(org).isEmpty());
    }

    void cursorsUnderTheirKeys()
    {
        SyncState::setSnapshotCursor("s:1", org);
        SyncState::setWorkingSetCursor("w:2", org);
        SyncState::setWorkingSetCursor("w:9", "org-2");
        QCOMPARE(m_fx->defaults->string("workingSetSnapshotCursor.org-1"), std::optional<QString>("s:1"));
        QCOMPARE(m_fx->defaults->string("workingSetCursor.org-1"), std::optional<QString>("w:2"));
        QCOMPARE(SyncState::workingSetCursor("org-2"), std::optional<QString>("w:9"));
        // Clearing one cursor must leave the other cursor of the same organization in place, as
        // the check on "w:2" shows.
        SyncState::clearSnapshotCursor(org);
        QVERIFY(!m_fx->defaults->contains("workingSetSnapshotCursor.org-1"));
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("w:2"));

        // A value of another type is no value.
        m_fx->defaults->setInteger("workingSetSnapshotCursor.org-1", 5);
        // A plain string must not turn into a list with one entry.
        m_fx->defaults->setString("rejectedDeletes.org-1", "a");
        QVERIFY(!SyncState::snapshotCursor(org));
        QVERIFY(SyncState::rejectedDeletes(org).isEmpty());
    }

    void seenSequence_data()
    {
        QTest::addColumn<QString>("cursor");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::newRow("fallback") << "0:0" << std::optional<qint64>(0);
        QTest::newRow("epoch and sequence") << "b7f1:1874" << std::optional<qint64>(1874);
        QTest::newRow("number alone") << "57" << std::optional<qint64>(57);
        // Empty pieces between colons are dropped and the last one left is read, so "3:57:" gives
        // 57.
        QTest::newRow("trailing colon") << "3:57:" << std::optional<qint64>(57);
        // The last piece must be a number as a whole: "5x" gives neither 5 nor the 3 before it.
        QTest::newRow("letters") << "3:5x" << std::optional<qint64>();
        QTest::newRow("only colons") << ":::" << std::optional<qint64>();
    }
    void seenSequence()
    {
        QFETCH(QString, cursor);
        QFETCH(std::optional<qint64>, expected);
        // The sequence is not stored by itself; it is derived from the working set cursor.
        SyncState::setWorkingSetCursor(cursor, org);
        QCOMPARE(SyncState::seenSequence(org), expected);
    }

    void rejectedDeleteList()
    {
        SyncState::addRejectedDelete("a", org);
        // Adding an id twice keeps one entry.
        SyncState::addRejectedDelete("a", org);
        SyncState::addRejectedDelete("b", "org-2");
        QCOMPARE(SyncState::rejectedDeletes(org), QStringList{"a"});

        // Removing nothing from a list that was never stored must not create its key.
        SyncState::removeRejectedDeletes({}, "org-3");
        QVERIFY(!m_fx->defaults->contains("rejectedDeletes.org-3"));
        SyncState::removeRejectedDeletes({"zz"}, org);
        QCOMPARE(SyncState::rejectedDeletes(org), QStringList{"a"});
        SyncState::removeRejectedDeletes({"a"}, org);
        // Taking out the last id leaves an empty list under the key and does not delete the key.
        QCOMPARE(m_fx->defaults->stringArray("rejectedDeletes.org-1"), std::optional<QStringList>(QStringList()));
        QCOMPARE(SyncState::rejectedDeletes("org-2"), QStringList{"b"});

        // The list is empty at this point, so 201 ids overrun the limit of 200 by one. The oldest,
        // id0, drops out, leaving id1 to id200 in order.
        for (int i = 0; i < 201; ++i)
            SyncState::addRejectedDelete(QStringLiteral("id%1").arg(i), org);
        const QStringList list = SyncState::rejectedDeletes(org);
        QCOMPARE(list.size(), 200);
        QCOMPARE(list.first(), QStringLiteral("id1"));
        QCOMPARE(list.last(), QStringLiteral("id200"));
    }

    void concurrentListUpdatesLoseNothing()
    {
        // 40 old ids and 6 times 20 new ones make at most 160, below the limit of 200, so a
        // missing id can only come from a lost update.
        for (int i = 0; i < 40; ++i)
            SyncState::addRejectedDelete(QStringLiteral("old%1").arg(i), org);
        // QThread::create hands ownership to the caller, hence the unique pointers.
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 6; ++t) {
            // t is captured by value, because the thread starts after this loop variable is gone.
            threads.emplace_back(QThread::create([t] {
                for (int i = 0; i < 20; ++i)
                    SyncState::addRejectedDelete(QStringLiteral("t%1.%2").arg(t).arg(i), org);
            }));
        }
        // Meanwhile a change page resolves the old entries one by one.
        threads.emplace_back(QThread::create([] {
            // The old ids were stored before any thread started, so no removal can come ahead of
            // its addition.
            for (int i = 0; i < 40; ++i)
                SyncState::removeRejectedDeletes({QStringLiteral("old%1").arg(i)}, org);
        }));
        // Starting the threads only once all exist lets additions and removals overlap.
        for (auto &th : threads)
            th->start();
        // The list is read after the last writer has ended, and a QThread must not be destroyed
        // while it runs.
        for (auto &th : threads)
            th->wait();
        const QStringList list = SyncState::rejectedDeletes(org);
        // An unguarded read, change and write would either lose a new id or bring back a removed
        // old one; the exact 120 excludes both.
        QCOMPARE(list.size(), 120);
        for (int t = 0; t < 6; ++t)
            for (int i = 0; i < 20; ++i)
                QVERIFY(list.contains(QStringLiteral("t%1.%2").arg(t).arg(i)));
    }

    void restoreLifecycle()
    {
        // The marker path is optional; it has a value here because the container exists and the id
        // is usable in a file name.
        const QString path = *restoreMarkerURL(org);
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("restoring-org-1.json"));
        QCOMPARE(QFileInfo(path).path(), m_fx->container->path());

        // Never tracked: nothing returned, no file written.
        QVERIFY(trackRestores(org, {item("r", "ready")}).isEmpty());
        QVERIFY(!QFile::exists(path));

        // Starting a restore reports nothing; it only records the id with its current name.
        QVERIFY(trackRestores(org, {item("r", "restoring"), item("s", "restoring"), item("t", "restoring")}).isEmpty());
        QCOMPARE(markerFile(path), (QJsonObject{{"r", "r.pdf"}, {"s", "s.pdf"}, {"t", "t.pdf"}}));

        // Renamed while restoring.
        QVERIFY(trackRestores(org, {item("s", "restoring", "live", "Renamed.pdf")}).isEmpty());
        // The later name replaces the stored one. Passing only "s" does not end the tracking of
        // "r", which is still reported below.
        QCOMPARE(markerFile(path).value("s"), QJsonValue("Renamed.pdf"));

        // Finished (name from the item), back to frozen, and no longer live: only the first
        // is reported; all three are forgotten.
        const QStringList done = trackRestores(org, {item("t", "frozen"), item("r", "restored", "live", "Final.pdf"),
                                                     item("s", "restored", "deleted")});
        QCOMPARE(done, QStringList{"Final.pdf"});
        // The file stays behind as an empty object; if it were deleted, the helper would return
        // its special entry instead.
        QCOMPARE(markerFile(path), QJsonObject());
        // "r" was forgotten when it was reported, so a finished restore is announced once.
        QVERIFY(trackRestores(org, {item("r", "restored")}).isEmpty());
    }

    void corruptMarkerCountsAsEmpty()
    {
        const QString path = *restoreMarkerURL(org);
        // Three kinds of damage: broken syntax, a name that is not a string, and a top level that
        // is not an object.
        for (const QByteArray &content : {QByteArray("{broken"), QByteArray(R"({"r":5})"), QByteArray("[]")}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(content);
            f.close();
            // Had the entry with the value 5 been accepted, "r" would count as tracked and be
            // reported here.
            QVERIFY(trackRestores(org, {item("r", "ready")}).isEmpty());
            QVERIFY(trackRestores(org, {item("n", "restoring")}).isEmpty());
            // The next write replaces the damaged content, so the marker holds "n" alone.
            QCOMPARE(markerFile(path), (QJsonObject{{"n", "n.pdf"}}));
        }
    }

    void unsafeOrganizationIdsNeverNameAFile_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("separator") << "../escape";
        QTest::newRow("inner separator") << "a/b";
        // Joined from parts, because a string literal converted to QString would end at the NUL.
        QTest::newRow("nul") << QString("a") + QChar(0) + "b";
    }
    void unsafeOrganizationIdsNeverNameAFile()
    {
        QFETCH(QString, id);
        QVERIFY(!restoreMarkerURL(id));
        // A restoring item would normally create a marker, so an empty result alone proves little;
        // the directory listings below show that no file was written.
        QVERIFY(trackRestores(id, {item("r", "restoring")}).isEmpty());
        // The parent directory is searched as well, in case an id such as "../escape" led out of
        // the container.
        const QDir parent(QFileInfo(m_fx->container->path()).path());
        QCOMPARE(QDir(m_fx->container->path()).entryList({"restoring-*"}, QDir::Files), QStringList());
        QCOMPARE(parent.entryList({"*.json"}, QDir::Files), QStringList());
        QVERIFY(restoreMarkerURL(QStringLiteral("..org")).has_value()); // dots inside a name are fine
    }

    void noContainerNoMarker()
    {
        // Destroys the old container before the new one is built. A plain assignment would build
        // the new one first and destroy the old one after it.
        m_fx->container.reset();
        m_fx->container = std::make_unique<TempContainer>(TempContainer::absent);
        QVERIFY(!restoreMarkerURL(org));
        // Without a container, tracking gives an empty list and does not fail.
        QVERIFY(trackRestores(org, {item("r", "restoring")}).isEmpty());
    }
};

VT_TEST_MAIN(TestState)
#include "tst_extension_state.moc"

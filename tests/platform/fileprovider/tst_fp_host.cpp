/*
 * Runs a Host against an in-process system and a scripted extension, and checks the replica it
 * keeps, the anchors it asks from and how it goes on after failures, restarts and removals. A test
 * edits the shared Script, makes a host, whose start already asks for the first page or for
 * changes, then spins the event loop until the expected phase or anchor shows. The results are
 * read from two sides: the host's own state, and what the extension recorded in the Script. Script
 * and system outlive a host within a test, so a second host there meets the same server and the
 * same stored replica.
 */
#include "tests/support/FakeClock.h"
#include "tests/platform/fileprovider/FakeExtension.h"
#include "fileprovider/Host.h"
#include "fileprovider/InProcessSystem.h"
#include "tests/support/TestMain.h"

#include <sys/stat.h>
#include <thread>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

using namespace vt::fp;
using namespace vt::fp::test;

namespace {

// Identifier of the domain that init() registers; the host's calls, the phase checks and the state
// directory are looked up by it.
const QString org = QStringLiteral("org-1");

// The range is half open: numberedItems(1000, 5) gives i1000 to i1004, named f1000.txt to
// f1004.txt. No parent is passed, which places them in the root container.
QList<PlainItem> numberedItems(int from, int count)
{
    QList<PlainItem> items;
    for (int i = from; i < from + count; ++i)
        items.append(fileItem(QStringLiteral("i%1").arg(i), QStringLiteral("f%1.txt").arg(i)));
    return items;
}

// 2,500 items over three pages; the anchor after the snapshot is "c1".
void scriptWorkingSet(Script &s)
{
    // A default Page is the key of the first page, and nullopt as the next page ends the snapshot:
    // 1000 + 1000 + 500 = 2500 items, i0 to i2499.
    s.pages[Page()] = {numberedItems(0, 1000), Page("p2")};
    s.pages[Page("p2")] = {numberedItems(1000, 1000), Page("p3")};
    s.pages[Page("p3")] = {numberedItems(2000, 500), std::nullopt};
    s.currentAnchor = SyncAnchor("c1");
}

int countOf(const QList<HostEvent> &events, HostEvent::Kind kind)
{
    // count_if returns the iterator's difference type; the cast lets QCOMPARE set it against plain
    // int literals, as both its sides must have the same type.
    return int(std::count_if(events.begin(), events.end(), [kind](const HostEvent &e) { return e.kind == kind; }));
}

} // namespace

// Qt Test runs the private slots one after another, with init() before and cleanup() after each
// data row. A slot ending in _data supplies the rows for the slot of the same name.
class TestHost : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Holds the registered domains and their state directories. A host made later in the same test
    // finds the replica through it, which is what the restart tests rest on.
    std::shared_ptr<InProcessSystem> m_system;
    // Shared with the extensions the factory makes, so a change made through set() also reaches an
    // extension that is already running.
    std::shared_ptr<Script> m_script;
    // The extension the factory made last. With two domains it belongs to the one that came later,
    // and this reference keeps it readable after its host is gone.
    std::shared_ptr<FakeExtension> m_lastExtension;

    // The host is started before it is returned, so whatever the first request should meet has to
    // be in the Script before this call.
    std::unique_ptr<Host> makeHost()
    {
        // The factory captures this test object and replaces m_lastExtension on each call; a test
        // that needs an earlier extension must keep its own reference.
        auto host = std::make_unique<Host>(m_system, [this](const Domain &d) {
            m_lastExtension = std::make_shared<FakeExtension>(d, m_script);
            return m_lastExtension;
        });
        host->start();
        return host;
    }

    // Tells the host that the working set changed, which makes it ask for changes from its anchor.
    // The domain is dereferenced unchecked, so it must still be registered.
    void signalWorkingSet()
    {
        // The host may still be in its old idle phase when this returns. Tests therefore wait for
        // the new anchor or error first and for settled() after that.
        m_system->managerFor(*m_system->domain(org))->signalEnumerator(ItemIdentifier::workingSet(), [](OptionalError) {});
    }

    // Waits until the host has nothing in flight for the domain.
    static bool settled(Host &host, Host::Phase phase = Host::Phase::idle)
    {
        // Lets pending events run once and then looks at the phase. There is no loop here, so
        // callers repeat it through QTRY_VERIFY_WITH_TIMEOUT.
        QTest::qWait(0);
        return host.phase(org) == phase;
    }

private slots:
    // The order matters: the system is built on the directory's path, and the domain has to exist
    // before makeHost() starts a host that should serve it.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_system = std::make_shared<InProcessSystem>(m_dir->path());
        m_system->addDomain(Domain(org, QStringLiteral("Acme")), [](OptionalError) {});
        m_script = std::make_shared<Script>();
        // The default server side. Tests that need another one overwrite single pages or clear
        // them first, so anything they leave alone still answers as in scriptWorkingSet.
        m_script->set(scriptWorkingSet);
    }
    void cleanup()
    {
        // Work still on the global pool may use the system, so it is waited for before anything is
        // released. The directory goes last because its destructor deletes the files the system's
        // domains live in.
        QThreadPool::globalInstance()->waitForDone();
        m_lastExtension.reset();
        m_system.reset();
        m_dir.reset();
    }

    void snapshotsTheWorkingSetPageByPage()
    {
        auto host = makeHost();
        // Read without running the event loop: start() itself enters the snapshot when the replica
        // holds no anchor.
        QCOMPARE(host->phase(org), Host::Phase::snapshotting);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QCOMPARE(m_script->get<QList<Page>>([](const Script &s) { return s.pagesAsked; }),
                 (QList<Page>{Page(), Page("p2"), Page("p3")}));
        QCOMPARE(host->items(org).size(), 2500);
        // i2499 is the last item of the third page, so finding it shows that the final, shorter
        // page was stored too.
        QCOMPARE(host->item(org, ItemIdentifier(QStringLiteral("i2499")))->name, QStringLiteral("f2499.txt"));
        // Asked once, after the last page.
        QCOMPARE(m_script->get<int>([](const Script &s) { return s.anchorQueries; }), 1);
        const auto &events = host->events();
        // One batch of items and one finish for each of the three pages; the anchor query is
        // recorded after them all.
        QCOMPARE(countOf(events, HostEvent::didEnumerateItems), 3);
        QCOMPARE(countOf(events, HostEvent::finishEnumeratingUpToPage), 3);
        QCOMPARE(events.last().kind, HostEvent::currentSyncAnchor);
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("c1"));
        QVERIFY(!host->lastError(org));
    }

    // A long-lived host keeps the latest of the extension's calls, not every item each page
    // named since it started; the signal still names them.
    void keepsABoundedRecordOfTheExtensionsCalls()
    {
        constexpr int rounds = 300;
        // Round i leads from anchor c(i) to c(i+1) and updates item i(i). More is announced up to
        // round 299, so one signal walks the whole chain from c1 to c301.
        m_script->set([](Script &s) {
            for (int i = 1; i <= rounds; ++i)
                s.changes[SyncAnchor("c" + QByteArray::number(i))] = {numberedItems(i, 1), {}, SyncAnchor("c" + QByteArray::number(i + 1)),
                                                                       i < rounds};
        });
        auto host = makeHost();
        qsizetype named = 0;
        // Connected before the event loop runs, so the items of the snapshot's pages are counted
        // as well as those of the changes.
        connect(host.get(), &Host::eventRecorded, this, [&named](const HostEvent &e) { named += e.identifiers.size(); });
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(host->syncAnchor(org), std::optional<SyncAnchor>(SyncAnchor("c301")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // 2500 identifiers from the snapshot and one from each of the 300 rounds make 2800. Had
        // the signal dropped them as the kept record does, the sum would fall short.
        QCOMPARE(named, 2500 + rounds);
        QCOMPARE(host->item(org, ItemIdentifier(QStringLiteral("i300")))->name, QStringLiteral("f300.txt"));

        const auto &events = host->events();
        // The list is exactly at its limit, so the run has to record at least eventsKept calls.
        // Keep that in mind when changing either number.
        QCOMPARE(events.size(), Host::eventsKept);
        QCOMPARE(events.last().kind, HostEvent::finishEnumeratingChanges);
        QCOMPARE(events.last().bytes, std::optional<QByteArray>(SyncAnchor("c301")));
        // The kept events carry no identifiers, although the same events named them when they were
        // signalled.
        QVERIFY(std::all_of(events.begin(), events.end(), [](const HostEvent &e) { return e.identifiers.isEmpty(); }));
    }

    // A fetch that names the file it writes hands an open that file when it will be as long as
    // the item, then tells of its bytes and of its end; another length is never handed over.
    void fetchHandsOverTheFileItWrites_data()
    {
        // The length the transfer announces, set against the item's size of 1000: 1001 is the case
        // where no growing file may be handed over.
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("the item's length") << qint64(1000) << true;
        QTest::newRow("the item's length, the fetch fails") << qint64(1000) << false;
        QTest::newRow("another length") << qint64(1001) << true;
    }
    void fetchHandsOverTheFileItWrites()
    {
        QFETCH(qint64, total);
        QFETCH(bool, succeeds);
        PlainItem big = fileItem(QStringLiteral("big"), QStringLiteral("big.bin"));
        big.size = 1000;
        // Added to the first page of the default script, so the item is known to the host once the
        // snapshot has settled.
        m_script->set([&](Script &s) { s.pages[Page()].items.append(big); });
        const QString file = m_dir->path() + QStringLiteral("/downloading");
        QFile written(file);
        QVERIFY(written.open(QIODevice::WriteOnly));
        QCOMPARE(written.write(QByteArray(400, 'a')), 400);
        // QFile buffers writes; without the flush the 400 bytes counted as completed below might
        // not be in the file yet.
        written.flush();
        // Remembers the file's inode while it is being written, to tell a move from a copy at the
        // end.
        struct stat opened {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &opened), 0);
        ProgressPtr transfer;
        FetchContentsHandler finish;
        m_script->set([&](Script &s) {
            // Parks the completion handler rather than calling it, so the test decides when the
            // fetch ends. The lambda writes to locals by reference, so the fetch must begin while
            // this function runs.
            s.onFetch = [&](FetchContentsHandler done) {
                finish = std::move(done);
                auto progress = Progress::make(100);
                transfer = Progress::make(1);
                // The child carries all 100 units of the returned progress. The file is named on
                // the child, not on the progress the host received, so the host has to notice it
                // there.
                progress->addChild(transfer, 100);
                return progress;
            };
        });
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);

        GrowingContentsPtr growing;
        int handed = 0;
        // Two levels: the outer optional tells whether the completion ran, the inner one whether
        // it brought an error.
        std::optional<OptionalError> done;
        QString fetched;
        host->fetchContents(org, big.identifier, [&](QString path, OptionalError error) {
            fetched = path;
            done = error;
        }, [&](GrowingContentsPtr g) {
            ++handed;
            growing = std::move(g);
        });
        // Checked without waiting: the extension has been asked by the time fetchContents returns.
        QVERIFY(transfer);
        // Named on the extension's thread, after the fetch began.
        std::thread([&] {
            // The counts are set before the URL, so the announced length is already there to
            // compare when the file gets its name.
            transfer->setTotalUnitCount(total);
            transfer->setCompletedUnitCount(400);
            transfer->setFileURL(QUrl::fromLocalFile(file));
        }).join();
        if (total == *big.size) {
            // join() ended the naming thread, but the news still has to reach the host's thread,
            // hence the wait.
            QTRY_VERIFY_WITH_TIMEOUT(growing, 30000);
            QCOMPARE(growing->path(), file);
            QCOMPARE(growing->size(), 1000);
            QCOMPARE(growing->available(), 400);
            // A second open joins the same fetch and is handed the same file at once.
            GrowingContentsPtr joined;
            host->fetchContents(org, big.identifier, [](QString, OptionalError) {}, [&](GrowingContentsPtr g) { joined = g; });
            // No wait here: the second open gets the object during the call itself, and it is the
            // same object, not another view of the file.
            QCOMPARE(joined, growing);
        }
        // 400 + 600 bytes reach the item's 1000. They are written and the file is closed before
        // the completed count rises, so available() does not run ahead of the file.
        QCOMPARE(written.write(QByteArray(600, 'b')), 600);
        written.close();
        transfer->setCompletedUnitCount(1000);
        // Null in the row with 1001, where there is nothing to watch.
        if (growing)
            QTRY_COMPARE_WITH_TIMEOUT(growing->available(), 1000, 30000);
        if (succeeds)
            finish(QUrl::fromLocalFile(file), std::make_shared<PlainItem>(big), std::nullopt);
        else
            finish(std::nullopt, nullptr, Error(ErrorCode::serverUnreachable));
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
        // The length mismatch does not fail the fetch: that row also ends without an error, just
        // with no growing file on the way.
        QCOMPARE(bool(*done), !succeeds);
        if (total != *big.size) {
            QCOMPARE(handed, 0);
            QVERIFY(!growing);
            return;
        }
        // The joined open has a callback of its own, so this counts the first open's callback,
        // which must run once.
        QCOMPARE(handed, 1);
        QCOMPARE(growing->state(), succeeds ? GrowingContents::State::complete : GrowingContents::State::failed);
        if (succeeds) {
            // Moved, not copied: what was opened on the growing file is the contents.
            QCOMPARE(growing->path(), fetched);
            QCOMPARE(*host->materialisedPath(org, big.identifier), fetched);
            struct stat now {};
            QCOMPARE(::stat(QFile::encodeName(fetched).constData(), &now), 0);
            // The same inode under the new path: a reader that opened the growing file earlier
            // goes on reading the stored contents.
            QCOMPARE(now.st_ino, opened.st_ino);
        }
    }

    // Destroys the host twice and makes a new one on the same replica. The anchors asked show from
    // which state each new host took up its work.
    void replicaAndAnchorSurviveARestart()
    {
        {
            auto host = makeHost();
            QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        }
        // Leaving the block destroyed the host, which invalidates its extension; m_lastExtension
        // still refers to that one.
        QVERIFY(m_lastExtension->invalidated);
        // While the host was away: i5 renamed, i6 deleted.
        m_script->set([](Script &s) {
            // Cleared so that the pages of the first host's snapshot don't hide whether the second
            // host asks for any.
            s.pagesAsked.clear();
            s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("i5"), QStringLiteral("renamed.txt"))},
                                           {ItemIdentifier(QStringLiteral("i6"))}, SyncAnchor("c2"), false};
        });
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // No new snapshot: it caught up from the stored anchor.
        QVERIFY(m_script->get<QList<Page>>([](const Script &s) { return s.pagesAsked; }).isEmpty());
        // This list was not cleared, but a first snapshot asks for no changes, so c1 is its single
        // entry.
        QCOMPARE(m_script->get<QList<SyncAnchor>>([](const Script &s) { return s.anchorsAsked; }),
                 QList<SyncAnchor>{SyncAnchor("c1")});
        // 2500 minus the deleted i6; the rename of i5 replaces an item and leaves the count alone.
        QCOMPARE(host->items(org).size(), 2499);
        QCOMPARE(host->item(org, ItemIdentifier(QStringLiteral("i5")))->name, QStringLiteral("renamed.txt"));
        QVERIFY(!host->item(org, ItemIdentifier(QStringLiteral("i6"))));
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("c2"));

        // And the caught-up state is itself what the next start sees.
        host.reset();
        m_script->set([](Script &s) { s.anchorsAsked.clear(); });
        // The old host was reset first. A plain assignment would build the new host while the old
        // one still had the same replica open.
        host = makeHost();
        // Read before the event loop runs, so this count comes from the stored replica and not
        // from an answer of the extension.
        QCOMPARE(host->items(org).size(), 2499);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QCOMPARE(m_script->get<QList<SyncAnchor>>([](const Script &s) { return s.anchorsAsked; }),
                 QList<SyncAnchor>{SyncAnchor("c2")});
    }

    // A replica written before items were indexed by parent opens with its items in their
    // folders, and changes after that move them between folders.
    void olderReplicaIsIndexedByParent()
    {
        const QString dir = m_system->domainStateDirectory(org);
        // No host has run in this test yet, so the directory for the hand-made file may not exist.
        QVERIFY(QDir().mkpath(dir));
        {
            // The handle and the query live in this block so that both are gone when
            // removeDatabase is called; Qt warns about a connection still in use otherwise.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
            db.setDatabaseName(dir + QStringLiteral("/replica.sqlite"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            // The table has no column for the parent. The parent is found just in the JSON body,
            // and that is what the host must build its index from.
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE items(id TEXT PRIMARY KEY, body TEXT NOT NULL)")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB)")));
            // With an anchor stored, the host catches up from c1. Without it, it would take a
            // snapshot and the old rows would not be put to use.
            QVERIFY(q.exec(QStringLiteral("INSERT INTO meta VALUES ('anchor', 'c1')")));
            const ItemIdentifier docs(QStringLiteral("docs"));
            for (const PlainItem &item : {fileItem(QStringLiteral("docs"), QStringLiteral("Docs")),
                                          fileItem(QStringLiteral("a"), QStringLiteral("a.txt"), docs),
                                          fileItem(QStringLiteral("b"), QStringLiteral("b.txt"))}) {
                q.prepare(QStringLiteral("INSERT INTO items VALUES (?, ?)"));
                q.addBindValue(item.identifier.rawValue());
                q.addBindValue(QString::fromUtf8(QJsonDocument(item.toJson()).toJson(QJsonDocument::Compact)));
                QVERIFY(q.exec());
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("older"));
        m_script->set([](Script &s) {
            // Moves b.txt from the root into docs and deletes a.txt, so both folders lose or gain
            // a child through the new index.
            s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("b"), QStringLiteral("b.txt"), ItemIdentifier(QStringLiteral("docs")))},
                                           {ItemIdentifier(QStringLiteral("a"))}, SyncAnchor("c2"), false};
        });
        // Sorted so that the comparisons don't depend on the order in which children() returns the
        // items.
        auto names = [](const QList<PlainItem> &items) {
            QStringList result;
            for (const auto &item : items)
                result << item.name;
            result.sort();
            return result;
        };
        auto host = makeHost();
        // Read straight after the start, before the change page can arrive: a.txt is in docs and
        // b.txt still in the root, as the old bodies say.
        QCOMPARE(names(host->children(org, ItemIdentifier(QStringLiteral("docs")))), QStringList{QStringLiteral("a.txt")});
        QCOMPARE(names(host->children(org, ItemIdentifier::rootContainer())), (QStringList{QStringLiteral("Docs"), QStringLiteral("b.txt")}));
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("c2"));
        QCOMPARE(names(host->children(org, ItemIdentifier(QStringLiteral("docs")))), QStringList{QStringLiteral("b.txt")});
        QCOMPARE(names(host->children(org, ItemIdentifier::rootContainer())), QStringList{QStringLiteral("Docs")});
        // The folder counts as listed although this test never lists it; its contents came with
        // the replica.
        QVERIFY(host->wasListed(org, ItemIdentifier(QStringLiteral("docs"))));
        // Three old items less the deleted a.txt; moving b.txt changes no count.
        QCOMPARE(host->itemCount(org), 2);
    }

    // While another connection holds the replica's file the host's writes wait; what they did
    // (a change page, then a whole new snapshot) is read all the same, and stored once it is free.
    void waitingWritesAreReadUntilStored()
    {
        // Time stands still until the test advances it, so the retry of the waiting writes comes
        // when the test asks for it.
        vt::test::FakeClock clock;
        clock.install();
        auto host = makeHost();
        // The snapshot is settled while the file is free; the lock below should hold back later
        // writes, not this one.
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        const ItemIdentifier i7(QStringLiteral("i7")), i100(QStringLiteral("i100"));
        // Captures the host pointer by reference, so the same lambda also reads from the second
        // host made at the end.
        auto names = [&](const ItemIdentifier &folder) {
            QStringList result;
            for (const auto &item : host->children(org, folder))
                result << item.name;
            result.sort();
            return result;
        };
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
            db.setDatabaseName(m_system->domainStateDirectory(org) + QStringLiteral("/replica.sqlite"));
            QVERIFY(db.open());
            QSqlQuery hold(db);
            // SQLite's exclusive transaction keeps other connections from writing until the
            // ROLLBACK. It changes no rows itself.
            QVERIFY(hold.exec(QStringLiteral("BEGIN EXCLUSIVE")));

            m_script->set([](Script &s) {
                s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("i5"), QStringLiteral("moved.txt"), ItemIdentifier(QStringLiteral("i7")))},
                                               {ItemIdentifier(QStringLiteral("i6"))}, SyncAnchor("c2"), false};
            });
            signalWorkingSet();
            // The anchor moves on in what the host reports even though the new value could not be
            // written to the file.
            QTRY_COMPARE_WITH_TIMEOUT(host->syncAnchor(org), std::optional<SyncAnchor>(SyncAnchor("c2")), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
            // An error stays visible as long as writes are waiting, while the phase is idle again.
            QVERIFY(host->lastError(org));
            QCOMPARE(names(i7), QStringList{QStringLiteral("moved.txt")});
            QVERIFY(!host->item(org, ItemIdentifier(QStringLiteral("i6"))));
            // 2500 less i5, which is now under i7, and less the deleted i6.
            QCOMPARE(host->children(org, ItemIdentifier::rootContainer()).size(), 2498);

            m_script->set([](Script &s) {
                s.changeFailures = {Error(ErrorCode::syncAnchorExpired)};
                s.pages.clear();
                // The new working set is three items in the root, i100 to i102, and one below
                // i100. The expired anchor above makes the host fetch it.
                s.pages[Page()] = {numberedItems(100, 3) << fileItem(QStringLiteral("sub"), QStringLiteral("a.txt"), ItemIdentifier(QStringLiteral("i100"))),
                                   std::nullopt};
                s.currentAnchor = SyncAnchor("fresh");
            });
            signalWorkingSet();
            QTRY_COMPARE_WITH_TIMEOUT(host->syncAnchor(org), std::optional<SyncAnchor>(SyncAnchor("fresh")), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
            QVERIFY(host->lastError(org));
            QCOMPARE(names(ItemIdentifier::rootContainer()), (QStringList{QStringLiteral("f100.txt"), QStringLiteral("f101.txt"), QStringLiteral("f102.txt")}));
            QCOMPARE(names(i100), QStringList{QStringLiteral("a.txt")});
            // i7 is not part of the new snapshot, so the item the waiting change page had put
            // below it must be gone as well.
            QVERIFY(names(i7).isEmpty());
            QCOMPARE(host->itemCount(org), 4);
            QVERIFY(hold.exec(QStringLiteral("ROLLBACK")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        // The lock is gone, but the host does not notice by itself; the store is tried again when
        // this interval has passed, and success clears the error.
        clock.advance(Host::storeRetryInterval);
        QTRY_VERIFY_WITH_TIMEOUT(!host->lastError(org), 30000);

        host.reset();
        // A new host has none of the old one's waiting writes in memory. What it reads shows that
        // they reached the file.
        host = makeHost();
        QCOMPARE(host->items(org).size(), 4);
        QCOMPARE(names(i100), QStringList{QStringLiteral("a.txt")});
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("fresh"));
    }

    void changesRepeatWhileMoreAreComing()
    {
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        m_script->set([](Script &s) {
            // Three pages chained by their anchors: one addition, one double deletion and an empty
            // one that ends the round.
            s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("new1"), QStringLiteral("a.txt"))}, {}, SyncAnchor("c2"), true};
            s.changes[SyncAnchor("c2")] = {{}, {ItemIdentifier(QStringLiteral("i0")), ItemIdentifier(QStringLiteral("i1"))},
                                           SyncAnchor("c3"), true};
            s.changes[SyncAnchor("c3")] = {{}, {}, SyncAnchor("c4"), false};
        });
        // Drops the events of the snapshot, so the counts below cover the change rounds alone.
        host->clearEvents();
        signalWorkingSet();
        // Signals while busy fold into one more round.
        QTRY_COMPARE_WITH_TIMEOUT(host->phase(org), Host::Phase::enumeratingChanges, 30000);
        signalWorkingSet();
        signalWorkingSet();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // c1 to c3 is the scripted chain. c4 appears once although two signals came in the
        // meantime; a missing fold would show as a second c4.
        QCOMPARE(m_script->get<QList<SyncAnchor>>([](const Script &s) { return s.anchorsAsked; }),
                 (QList<SyncAnchor>{SyncAnchor("c1"), SyncAnchor("c2"), SyncAnchor("c3"), SyncAnchor("c4")}));
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("c4"));
        // 2500 plus new1, less i0 and i1.
        QCOMPARE(host->items(org).size(), 2499);
        QVERIFY(host->item(org, ItemIdentifier(QStringLiteral("new1"))));
        QVERIFY(!host->item(org, ItemIdentifier(QStringLiteral("i0"))));

        const auto &events = host->events();
        // The empty page reports no update and no deletion, and both deletions come in one call.
        // Finishes are recorded for all four asks, the last one from c4 included.
        QCOMPARE(countOf(events, HostEvent::didUpdateItems), 1);
        QCOMPARE(countOf(events, HostEvent::didDeleteItems), 1);
        QCOMPARE(countOf(events, HostEvent::finishEnumeratingChanges), 4);
        auto firstFinish = std::find_if(events.begin(), events.end(),
                                        [](const HostEvent &e) { return e.kind == HostEvent::finishEnumeratingChanges; });
        QVERIFY(firstFinish->moreComing);
        QCOMPARE(*firstFinish->bytes, SyncAnchor("c2"));
    }

    void expiredAnchorSnapshotsAgain()
    {
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        m_script->set([](Script &s) {
            s.pagesAsked.clear();
            // One scripted failure: the next ask for changes meets it, and the host answers by
            // starting a snapshot.
            s.changeFailures = {Error(ErrorCode::syncAnchorExpired)};
            // The server's working set is now smaller.
            s.pages.clear();
            s.pages[Page()] = {numberedItems(0, 10), std::nullopt};
            s.currentAnchor = SyncAnchor("fresh");
        });
        signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(host->syncAnchor(org), std::optional<SyncAnchor>(SyncAnchor("fresh")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QCOMPARE(m_script->get<QList<Page>>([](const Script &s) { return s.pagesAsked; }), QList<Page>{Page()});
        // The snapshot replaces the replica rather than adding to it: the items i10 to i2499 are
        // gone without a deletion being named.
        QCOMPARE(host->items(org).size(), 10);
        // The host recovers by itself, but the failed enumeration stays in the record.
        QVERIFY(std::any_of(host->events().begin(), host->events().end(), [](const HostEvent &e) {
            return e.kind == HostEvent::finishEnumeratingWithError && e.error->is(ErrorCode::syncAnchorExpired);
        }));
    }

    // Half a snapshot is never shown as the drive: the items before it stand, no anchor claims
    // it complete, and after a restart it is taken again from its first page.
    void aSnapshotCutShortByARestartIsTakenAgain()
    {
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        m_script->set([](Script &s) {
            s.pagesAsked.clear();
            s.changeFailures = {Error(ErrorCode::syncAnchorExpired)};
            s.pages.clear();
            // The item stale exists in this first attempt alone, so seeing it later would mean
            // that half a snapshot got into the replica.
            s.pages[Page()] = {numberedItems(0, 1000) << fileItem(QStringLiteral("stale"), QStringLiteral("stale.txt")), Page("p2")};
            s.pages[Page("p2")] = {numberedItems(1000, 5), std::nullopt};
            // Stays in force until it is cleared after the restart, so the snapshot can't get past
            // its first page before then.
            s.unreachablePages = {Page("p2")};
            s.currentAnchor = SyncAnchor("fresh");
        });
        signalWorkingSet();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host, Host::Phase::awaitingResolution), 30000);
        QCOMPARE(m_script->get<QList<Page>>([](const Script &s) { return s.pagesAsked; }), (QList<Page>{Page(), Page("p2")}));
        // The old anchor is dropped although the old 2500 items are still shown; with it, the next
        // start would ask for changes instead of a snapshot.
        QVERIFY(!host->syncAnchor(org));
        QCOMPARE(host->itemCount(org), 2500);
        QVERIFY(!host->item(org, ItemIdentifier(QStringLiteral("stale"))));

        host.reset();
        m_script->set([](Script &s) {
            s.pagesAsked.clear();
            s.unreachablePages.clear();
            s.pages[Page()] = {numberedItems(0, 1000), Page("p2")};
        });
        host = makeHost();
        // Before any page has arrived the restarted host already has no anchor, so the absence was
        // stored and not just held in memory.
        QVERIFY(!host->syncAnchor(org));
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // The page list was cleared at the restart: the new host begins at the first page and does
        // not resume at p2.
        QCOMPARE(m_script->get<QList<Page>>([](const Script &s) { return s.pagesAsked; }), (QList<Page>{Page(), Page("p2")}));
        // 1000 + 5 items from the complete second attempt; the remaining old items went when it
        // finished.
        QCOMPARE(host->itemCount(org), 1005);
        QVERIFY(!host->item(org, ItemIdentifier(QStringLiteral("stale"))));
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("fresh"));
    }

    // The folders of many items at once, as the mount asks after a snapshot: read in slices,
    // with what waiting writes did laid over the file.
    void parentsAreReadTogetherWithWaitingWrites()
    {
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        const ItemIdentifier root = ItemIdentifier::rootContainer(), i5(QStringLiteral("i5")), i6(QStringLiteral("i6")),
                             i7(QStringLiteral("i7")), i9(QStringLiteral("i9"));
        QList<ItemIdentifier> all;
        for (int i = 0; i < 2500; ++i)
            all << ItemIdentifier(QStringLiteral("i%1").arg(i));
        // 2501 identifiers in all. The unknown one must be skipped without adding a parent or
        // failing the rest.
        all << ItemIdentifier(QStringLiteral("unknown"));
        QCOMPARE(host->parentsOf(org, all), QSet<ItemIdentifier>{root});

        m_script->set([&](Script &s) {
            // This move is stored before the file is locked, so later i7 has to come from the file
            // while i9 comes from a waiting write.
            s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("i1200"), QStringLiteral("a.txt"), i7)}, {}, SyncAnchor("c2"), false};
        });
        signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(host->syncAnchor(org), std::optional<SyncAnchor>(SyncAnchor("c2")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
            db.setDatabaseName(m_system->domainStateDirectory(org) + QStringLiteral("/replica.sqlite"));
            QVERIFY(db.open());
            QSqlQuery hold(db);
            QVERIFY(hold.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            m_script->set([&](Script &s) {
                s.changes[SyncAnchor("c2")] = {{fileItem(QStringLiteral("i5"), QStringLiteral("b.txt"), i9)}, {i6}, SyncAnchor("c3"), false};
            });
            signalWorkingSet();
            QTRY_COMPARE_WITH_TIMEOUT(host->syncAnchor(org), std::optional<SyncAnchor>(SyncAnchor("c3")), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
            QVERIFY(host->lastError(org));
            // The root from the untouched items, i7 from the stored move of i1200 and i9 from the
            // waiting move of i5.
            QCOMPARE(host->parentsOf(org, all), (QSet<ItemIdentifier>{root, i7, i9}));
            // The file still has i5 and i6 in the root. Were it read without the waiting writes,
            // the root would appear here; the deleted i6 adds nothing.
            QCOMPARE(host->parentsOf(org, {i5, i6}), QSet<ItemIdentifier>{i9});
            QVERIFY(hold.exec(QStringLiteral("ROLLBACK")));
        }
        // The connection name is used by another test too, so it has to be free again.
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    }

    void retriesWhenTheErrorIsSignalledResolved_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("duringSnapshot");
        QTest::newRow("not authenticated, changes") << int(ErrorCode::notAuthenticated) << false;
        QTest::newRow("unreachable, changes") << int(ErrorCode::serverUnreachable) << false;
        QTest::newRow("not authenticated, snapshot") << int(ErrorCode::notAuthenticated) << true;
        QTest::newRow("unreachable, snapshot") << int(ErrorCode::serverUnreachable) << true;
    }
    void retriesWhenTheErrorIsSignalledResolved()
    {
        QFETCH(int, code);
        QFETCH(bool, duringSnapshot);
        const Error failure{static_cast<ErrorCode>(code)};
        // The other of the two codes, to show that a resolution wakes the work waiting for that
        // very error and no other.
        const int otherCode = code == int(ErrorCode::notAuthenticated) ? int(ErrorCode::serverUnreachable)
                                                                       : int(ErrorCode::notAuthenticated);
        std::unique_ptr<Host> host;
        if (duringSnapshot) {
            host = makeHost();
            // The first page was asked at start; the failure meets the second.
            m_script->set([&](Script &s) { s.pageFailures = {failure}; });
        } else {
            host = makeHost();
            QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
            m_script->set([&](Script &s) {
                // One failure, so the ask after the resolution succeeds and gets the page scripted
                // for c1.
                s.changeFailures = {failure};
                s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("n"), QStringLiteral("n.txt"))}, {}, SyncAnchor("c2"), false};
            });
            signalWorkingSet();
        }
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host, Host::Phase::awaitingResolution), 30000);
        QVERIFY(host->lastError(org)->is(ErrorCode(code)));
        // Pages and anchors are added up, so one number covers both the snapshot rows and the
        // change rows.
        const int asksBefore = m_script->get<int>([](const Script &s) {
            return int(s.pagesAsked.size() + s.anchorsAsked.size());
        });

        auto manager = m_system->managerFor(*m_system->domain(org));
        // Nothing happens on its own, nor when another error is resolved.
        manager->signalErrorResolved(Error(ErrorCode(otherCode)), [](OptionalError) {});
        // Real time, well under the one second after which an unreachable server is tried again,
        // so that retry can't blur the result.
        QTest::qWait(50);
        QCOMPARE(host->phase(org), Host::Phase::awaitingResolution);
        QCOMPARE(m_script->get<int>([](const Script &s) { return int(s.pagesAsked.size() + s.anchorsAsked.size()); }),
                 asksBefore);

        manager->signalErrorResolved(failure, [](OptionalError) {});
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QVERIFY(!host->lastError(org));
        if (duringSnapshot) {
            // The failed page is asked again; the snapshot is not restarted.
            const auto pages = m_script->get<QList<Page>>([](const Script &s) { return s.pagesAsked; });
            // A restarted snapshot would have asked for the first page twice. Here p2 is the page
            // asked twice, before p3 ends the snapshot.
            QCOMPARE(pages.count(Page()), 1);
            QCOMPARE(pages.last(), Page("p3"));
            QCOMPARE(*host->syncAnchor(org), SyncAnchor("c1"));
        } else {
            QCOMPARE(*host->syncAnchor(org), SyncAnchor("c2"));
            QVERIFY(host->item(org, ItemIdentifier(QStringLiteral("n"))));
        }
    }

    void unreachableIsRetriedOnItsOwn_data()
    {
        QTest::addColumn<bool>("listingAnswers");
        QTest::newRow("on a back-off") << false;
        QTest::newRow("at once when the server answers") << true;
    }
    void unreachableIsRetriedOnItsOwn()
    {
        QFETCH(bool, listingAnswers);
        vt::test::FakeClock clock;
        // Installed before the host is made; the back-off then moves with clock.advance() and not
        // with real time.
        clock.install();
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        const Error unreachable(ErrorCode::serverUnreachable);
        m_script->set([&](Script &s) {
            // In the listing row the second ask already succeeds. In the other row the first ask
            // and two retries fail, and the third retry goes through.
            s.changeFailures = listingAnswers ? QList<Error>{unreachable} : QList<Error>{unreachable, unreachable, unreachable};
            s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("n"), QStringLiteral("n.txt"))}, {}, SyncAnchor("c2"), false};
        });
        auto asked = [this] { return m_script->get<int>([](const Script &s) { return int(s.anchorsAsked.size()); }); };
        signalWorkingSet();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host, Host::Phase::awaitingResolution), 30000);
        QCOMPARE(asked(), 1);
        QVERIFY(host->isServerUnreachable(org));
        if (listingAnswers) {
            // Anything the server answers says it is back: the working set goes again now.
            bool listed = false;
            host->listFolder(org, ItemIdentifier::rootContainer(), [&](QList<PlainItem>, OptionalError error) { listed = !error; });
            QTRY_VERIFY_WITH_TIMEOUT(listed, 30000);
            // The clock was not advanced, so this second ask was set off by the listing's answer
            // and not by the back-off.
            QTRY_COMPARE_WITH_TIMEOUT(asked(), 2, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
            QCOMPARE(*host->syncAnchor(org), SyncAnchor("c2"));
            QVERIFY(!host->isServerUnreachable(org));
            return;
        }
        // 1 s, then 2 s, then 4 s: asked again each time, not before.
        for (int wait : {1000, 2000, 4000}) {
            const int before = asked();
            // One millisecond short of the wait nothing may be asked; the missing one then sets
            // off exactly one ask. The count starts afresh each time, so the waits add up to 7
            // seconds.
            clock.advance(vt::Millis(wait - 1));
            QCOMPARE(asked(), before);
            clock.advance(vt::Millis(1));
            QTRY_COMPARE_WITH_TIMEOUT(asked(), before + 1, 30000);
            // The next wait begins when this ask has failed. Advancing the clock while it is still
            // running would start the count too early.
            QTRY_VERIFY_WITH_TIMEOUT(host->phase(org) != Host::Phase::enumeratingChanges, 30000);
        }
        // The third retry met no failure.
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("c2"));
        QVERIFY(!host->isServerUnreachable(org));
    }

    // Without a session nothing is asked until the error is resolved; work the resolution
    // retried that is refused again goes on a back-off until it succeeds.
    void notAuthenticatedIsRetriedOnABackOffOnceResolved()
    {
        vt::test::FakeClock clock;
        clock.install();
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        const Error refused(ErrorCode::notAuthenticated);
        m_script->set([&](Script &s) {
            // Used up by the first ask, the ask after the resolution and the retry after 1 s; the
            // retry after 2 s succeeds.
            s.changeFailures = {refused, refused, refused};
            s.changes[SyncAnchor("c1")] = {{fileItem(QStringLiteral("n"), QStringLiteral("n.txt"))}, {}, SyncAnchor("c2"), false};
        });
        auto asked = [this] { return m_script->get<int>([](const Script &s) { return int(s.anchorsAsked.size()); }); };
        signalWorkingSet();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host, Host::Phase::awaitingResolution), 30000);
        QCOMPARE(asked(), 1);
        // Two minutes would cover several steps of a back-off, so the unchanged count shows that
        // none is running.
        clock.advance(vt::Millis(120000));
        // Gives an ask that was wrongly set off the chance to show up before the count is
        // compared.
        QTest::qWait(20);
        QCOMPARE(asked(), 1);

        // The resolution asks again at once, without the clock moving. From then on a repeated
        // refusal goes on the back-off.
        m_system->managerFor(*m_system->domain(org))->signalErrorResolved(refused, [](OptionalError) {});
        QTRY_COMPARE_WITH_TIMEOUT(asked(), 2, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host, Host::Phase::awaitingResolution), 30000);
        // Refused again: 1 s, then 2 s, asked again each time and not before.
        for (int wait : {1000, 2000}) {
            const int before = asked();
            clock.advance(vt::Millis(wait - 1));
            QTest::qWait(20);
            QCOMPARE(asked(), before);
            clock.advance(vt::Millis(1));
            QTRY_COMPARE_WITH_TIMEOUT(asked(), before + 1, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(host->phase(org) != Host::Phase::enumeratingChanges, 30000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("c2"));

        // Once it went through, a new refusal waits for its resolution again.
        m_script->set([&](Script &s) {
            // The first refusal meets the signal and the second the resolution. The third is left
            // over, so a stray retry would raise the count.
            s.changeFailures = {refused, refused, refused};
            s.changes[SyncAnchor("c2")] = {{}, {}, SyncAnchor("c3"), false};
        });
        signalWorkingSet();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host, Host::Phase::awaitingResolution), 30000);
        int before = asked();
        clock.advance(vt::Millis(60000));
        QTest::qWait(20);
        QCOMPARE(asked(), before);

        // Signed out: the back-off a resolution started ends.
        m_system->managerFor(*m_system->domain(org))->signalErrorResolved(refused, [](OptionalError) {});
        QTRY_COMPARE_WITH_TIMEOUT(asked(), before + 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host, Host::Phase::awaitingResolution), 30000);
        // After this the work waits for a resolution again, as it did before the first one.
        host->stopRetrying(ErrorCode::notAuthenticated);
        before = asked();
        // A minute is far past the first wait of 1 s, so a back-off still running would have asked
        // by now.
        clock.advance(vt::Millis(60000));
        QTest::qWait(20);
        QCOMPARE(asked(), before);
    }

    void otherFailuresWaitForTheNextSignal()
    {
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // An error that is neither an expired anchor nor one of the two retried codes: the host
        // records it and goes back to idle.
        const Error failure(ErrorCode::cannotSynchronize,
                            {{QLatin1String(localizedDescriptionKey), QStringLiteral("The server refused.")}});
        m_script->set([&](Script &s) {
            s.changeFailures = {failure};
            s.changes[SyncAnchor("c1")] = {{}, {}, SyncAnchor("c2"), false};
        });
        signalWorkingSet();
        // The error is awaited first, because idle was also the phase before the signal and would
        // pass at once.
        QTRY_VERIFY_WITH_TIMEOUT(host->lastError(org).has_value(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        QCOMPARE(host->lastError(org)->localizedDescription(), QStringLiteral("The server refused."));
        // The failed round leaves the anchor where it was, so the next signal asks for the same
        // changes again.
        QCOMPARE(*host->syncAnchor(org), SyncAnchor("c1"));
        signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(host->syncAnchor(org), std::optional<SyncAnchor>(SyncAnchor("c2")), 30000);
    }

    void aSecondFinishIsIgnored()
    {
        m_script->set([](Script &s) {
            s.finishTwice = true;
            // The first page is cut to three items but still leads to p2, which leaves 3 + 1000 +
            // 500 = 1503 items.
            s.pages[Page()] = {numberedItems(0, 3), Page("p2")};
        });
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // One surplus finish for each of the three pages, recorded but without effect.
        QTRY_COMPARE_WITH_TIMEOUT(countOf(host->events(), HostEvent::callAfterFinish), 3, 30000);
        // The stray "no more pages" of page 1 did not cut the snapshot short.
        QCOMPARE(host->items(org).size(), 1503);
    }

    void userVisiblePathsFollowTheReplica()
    {
        m_script->set([](Script &s) {
            auto folder = fileItem(QStringLiteral("d1"), QStringLiteral("Docs"));
            auto inner = fileItem(QStringLiteral("f1"), QStringLiteral("a.txt"), ItemIdentifier(QStringLiteral("d1")));
            // Joined to a path, this name would mean the folder above, so the host must answer
            // that there is no such item.
            auto sneaky = fileItem(QStringLiteral("f2"), QStringLiteral(".."), ItemIdentifier(QStringLiteral("d1")));
            s.pages.clear();
            s.pages[Page()] = {{folder, inner, sneaky}, std::nullopt};
        });
        auto host = makeHost();
        host->setVisibleRoot(m_dir->path() + QStringLiteral("/Drives"));
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        auto manager = m_system->managerFor(*m_system->domain(org));
        auto ask = [&](const QString &id) {
            // Empty until the handler has run; the inner pair then holds either the URL or the
            // error.
            std::optional<std::pair<std::optional<QUrl>, OptionalError>> answer;
            manager->getUserVisibleURL(ItemIdentifier(id), [&](std::optional<QUrl> url, OptionalError e) {
                answer.emplace(url, e);
            });
            // On failure the QTRY macros return without a value, which does not compile in a
            // lambda that returns one. The inner lambda returns nothing and makes room for them.
            [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 30000); }();
            return *answer;
        };
        // The folder is named after the domain, not its identifier.
        const QString base = m_dir->path() + QStringLiteral("/Drives/Acme");
        QCOMPARE(ask(ItemIdentifier::rootContainer().rawValue()).first->toLocalFile(), base);
        QCOMPARE(ask(QStringLiteral("f1")).first->toLocalFile(), base + QStringLiteral("/Docs/a.txt"));
        QVERIFY(ask(QStringLiteral("f2")).second->is(ErrorCode::noSuchItem));
        QVERIFY(ask(QStringLiteral("missing")).second->is(ErrorCode::noSuchItem));
    }

    void domainsComeAndGo()
    {
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // The path is taken while the domain is still registered; after the removal the file is
        // looked for under the same path.
        const QString replica = m_system->domainStateDirectory(org) + QStringLiteral("/replica.sqlite");
        QVERIFY(QFile::exists(replica));
        m_system->addDomain(Domain(QStringLiteral("org-2"), QStringLiteral("Beta")), [](OptionalError) {});
        QTRY_VERIFY_WITH_TIMEOUT(host->domainIdentifiers().contains(QStringLiteral("org-2")), 30000);
        // The factory ran again for the new domain, so m_lastExtension is now the one for org-2.
        QCOMPARE(m_lastExtension->domain.displayName(), QStringLiteral("Beta"));

        // removeAll keeps nothing: the replica file goes together with the domain.
        m_system->removeDomain(*m_system->domain(org), RemoveDomainMode::removeAll, [](std::optional<QUrl>, OptionalError) {});
        QTRY_VERIFY_WITH_TIMEOUT(!host->domainIdentifiers().contains(org), 30000);
        QVERIFY(!QFile::exists(replica));
    }

    // Only folders are folders: a saved file named like a package is sent as a file.
    void savedFilesAreNeverSentAsFolders()
    {
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        // Endings that some systems treat as packages, one of them in capitals, and a plain one
        // for comparison.
        const QStringList names{QStringLiteral("Deck.key"), QStringLiteral("Tool.APP"), QStringLiteral("notes.txt")};
        for (const QString &name : names)
            commit(*host, name, name.toUtf8());
        host->createFolder(org, ItemIdentifier::rootContainer(), QStringLiteral("Kit.bundle"), [](auto, auto) {});
        // Three saved files and one created folder, so four templates have to arrive before their
        // types are compared.
        QTRY_COMPARE_WITH_TIMEOUT(m_lastExtension->templates().size(), names.size() + 1, 30000);
        for (const PlainItem &sent : m_lastExtension->templates()) {
            QVERIFY(sent.type);
            // Kit.bundle was made with createFolder, and that is what decides; its ending looks no
            // different from those of the files.
            QCOMPARE(sent.type->conformsToDirectory(), sent.name == QLatin1String("Kit.bundle"));
        }
    }

    // The copy of unsent files runs off the host's thread, and the removal answers when it is
    // done, whichever thread asked.
    void removalKeepsUnsentFilesOnceCopied_data()
    {
        QTest::addColumn<bool>("fromHostThread");
        QTest::newRow("asked on the host's thread") << true;
        QTest::newRow("asked from another thread") << false;
    }
    void removalKeepsUnsentFilesOnceCopied()
    {
        QFETCH(bool, fromHostThread);
        auto host = makeHost();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        commit(*host, QStringLiteral("same.txt"), "first");
        // The same name with another identifier, so it is a second change and does not replace the
        // first.
        commit(*host, QStringLiteral("same.txt"), "second");
        QTRY_COMPARE_WITH_TIMEOUT(m_lastExtension->templates().size(), 2, 30000);
        // Both have been sent to the extension and are still pending, so they count as unsent data
        // the removal must keep.
        QCOMPARE(host->pendingChanges(org).size(), 2);

        // Shared by the test and the completion handler, which may run on another thread. The
        // shared pointer keeps it alive for as long as a handler holds it.
        struct Answer {
            QMutex mutex;
            bool given = false;
            std::optional<QUrl> folder;
            OptionalError error;
        };
        auto answer = std::make_shared<Answer>();
        // Captures the system by value, so the task on the pool doesn't reach through the test
        // object.
        auto remove = [system = m_system, answer] {
            system->removeDomain(*system->domain(org), RemoveDomainMode::preserveDirtyUserData,
                                 [answer](std::optional<QUrl> folder, OptionalError error) {
                                     QMutexLocker lock(&answer->mutex);
                                     // Set first but under the same lock as the rest, so a reader
                                     // that sees it true also sees the folder and the error.
                                     answer->given = true;
                                     answer->folder = folder;
                                     answer->error = error;
                                 });
        };
        if (fromHostThread) {
            remove();
            QMutexLocker lock(&answer->mutex);
            QVERIFY(!answer->given); // the host's thread did not copy
        } else {
            // cleanup() waits for the pool, so this task can't outlast the system it uses.
            QThreadPool::globalInstance()->start(remove);
        }
        const auto given = [answer] {
            QMutexLocker lock(&answer->mutex);
            return answer->given;
        };
        QTRY_VERIFY_WITH_TIMEOUT(given(), 30000);
        QVERIFY(!answer->error);
        QVERIFY(answer->folder);
        const QDir kept(answer->folder->toLocalFile());
        // Both files survive the clash of names: the second gets a number after its whole name,
        // ending included.
        QCOMPARE(kept.entryList(QDir::Files), (QStringList{QStringLiteral("same.txt"), QStringLiteral("same.txt (2)")}));
        QStringList contents;
        for (const QString &name : kept.entryList(QDir::Files)) {
            QFile f(kept.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            contents.append(QString::fromUtf8(f.readAll()));
        }
        // Which of the two kept the plain name is left open; the sorted contents just have to be
        // complete.
        contents.sort();
        QCOMPARE(contents, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
        QTRY_VERIFY_WITH_TIMEOUT(host->domainIdentifiers().isEmpty(), 30000);
    }

    // What a creation sends may reach the server even if no answer comes: the replica says so
    // before the extension is asked, also while the folder's requests hold the writes back, one
    // save at a time or a burst sent once the domain is quiet.
    void aCreationIsStoredAsSentBeforeTheExtensionIsAsked_data()
    {
        QTest::addColumn<bool>("burst");
        QTest::newRow("at once") << false;
        QTest::newRow("a burst") << true;
    }
    void aCreationIsStoredAsSentBeforeTheExtensionIsAsked()
    {
        QFETCH(bool, burst);
        // A burst is sent when time has passed, so the test holds the clock and moves it at the
        // right moment.
        vt::test::FakeClock clock;
        clock.install();
        auto host = makeHost();
        if (burst)
            host->setSendDelay(Host::burstQuiet, Host::burstLongest);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*host), 30000);
        const QString replica = m_system->domainStateDirectory(org) + QStringLiteral("/replica.sqlite");
        QStringList stored; // the queue as another reader of the file sees it, at each creation
        m_script->set([&](Script &s) {
            s.onCreate = [&] {
                // A connection of its own sees committed rows alone, as another process would. It
                // is opened and removed inside the call because a Qt connection may be used just
                // on the thread that made it.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
                db.setDatabaseName(replica);
                int rows = 0, sent = 0;
                if (db.open()) {
                    QSqlQuery q(QStringLiteral("SELECT body FROM pending"), db);
                    for (; q.next(); ++rows) {
                        // A body that can't be parsed counts as a row but not as sent, so it shows
                        // up as a failure below.
                        const auto change = PendingChange::fromJson(QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object());
                        sent += change && change->attempted;
                    }
                }
                // "sent" needs every row marked: with two rows and one of them attempted the
                // answer is "not sent". In a burst, then, no queued change may be unmarked when a
                // creation is asked.
                const QString seen = !rows ? QStringLiteral("nothing") : rows == sent ? QStringLiteral("sent") : QStringLiteral("not sent");
                db.close();
                // The query is gone with its block; dropping this last handle lets the connection
                // be removed.
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(QStringLiteral("reader"));
                stored.append(seen);
            };
        });
        {
            // Holds the host's writes back until the end of the block, which is where a creation
            // could be asked before its mark is stored.
            const auto held = host->batchWrites(org);
            commit(*host, QStringLiteral("a.txt"), "a");
            if (burst) {
                commit(*host, QStringLiteral("b.txt"), "b");
                // Still inside the block, so the burst becomes due while the writes are held back.
                clock.advance(Host::burstQuiet);
            }
        }
        if (!burst)
            commit(*host, QStringLiteral("b.txt"), "b");
        // One entry for each creation, both taken at the moment the extension was asked.
        QTRY_COMPARE_WITH_TIMEOUT(stored, (QStringList{QStringLiteral("sent"), QStringLiteral("sent")}), 30000);
        // The callback refers to locals of this function, while the Script lives on in the
        // extension.
        m_script->set([](Script &s) { s.onCreate = nullptr; });
    }

private:
    // Saves a new file in the root as the mount would: the bytes are staged first, then handed
    // over by path. The answer is ignored; tests look at templates or pending changes instead.
    void commit(Host &host, const QString &name, const QByteArray &bytes)
    {
        const QString staged = host.newStagingPath(org);
        QFile f(staged);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Closing writes out QFile's buffer, so the staged file is complete when the host takes
        // it.
        f.close();
        // A fresh identifier on each call keeps two saves of the same name apart.
        host.commitFile(org, QUuid::createUuid().toString(QUuid::WithoutBraces), ItemIdentifier::rootContainer(), name,
                        std::nullopt, staged, [](auto, auto) {});
    }
};

// TestHost is a Q_OBJECT class declared in a .cpp, so its moc file has to be included here for the
// test slots to be found.
VT_TEST_MAIN(TestHost)
#include "tst_fp_host.moc"

/*
 * Runs the enumerator against a scripted backend and checks three things: what its observers are
 * told, what it sends, and which cursors it leaves in SyncState. One test goes through an
 * in-process host and the whole extension; the others call the enumerator directly, through
 * list(), changes() or an observer of their own. Tests script m_backend->actions by action name
 * and afterwards read the sent bodies back under the same name. Clock, random source and backend
 * last for the whole run, while init() renews the fixture and empties the scripts, so tests share
 * no cursors or request counts.
 */
#include "session/AppRequest.h"
#include "tests/extension/ExtensionTestSupport.h"
#include "extension/FileProviderEnumerator.h"
#include "extension/FileProviderExtension.h"
#include "fileprovider/Host.h"
#include "fileprovider/InProcessSystem.h"
#include "extension/RestoreTracking.h"
#include "extension/SyncState.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonDocument>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;
using fp::ErrorCode;
using fp::ItemIdentifier;

namespace {

const QString org = QStringLiteral("org-1");

// An object instead of a string, with a non-ASCII letter in it, so that a change of structure or
// encoding on the way through fp::Page and back would show in the comparison.
QJsonObject folderNext() { return QJsonObject{{"name_key", "n\u00e9xt"}, {"id", "x9"}}; }

} // namespace

class TestEnumeration : public QObject {
    Q_OBJECT

    FakeClock m_clock;
    // RandomSource gets a bare pointer to this member, so it must stay alive until
    // cleanupTestCase() takes the pointer out. The fixed value keeps any random share of a wait
    // the same in each run.
    FixedRandom m_random{0};
    // One server for the whole run, because its URL goes into the environment once, in
    // initTestCase().
    std::unique_ptr<ScriptedBackend> m_backend;
    // Lives for one test: built by init(), destroyed by cleanup().
    std::unique_ptr<ExtensionFixture> m_fx;

    // Builds a new enumerator for each call, so two calls in a test can share state only through
    // SyncState and the backend. Callers mostly drop the pointer at the end of the statement, long
    // before the answer arrives; work in progress cannot count on the caller to keep the
    // enumerator alive.
    std::shared_ptr<FileProviderEnumerator> enumerator(const ItemIdentifier &container)
    {
        return std::make_shared<FileProviderEnumerator>(container, SyncAPI(org, QStringLiteral("Test Mac")));
    }

    // Waits in real time and leaves the fake clock alone. It suits answers that need no back-off
    // wait; a listing that had to sit one out would run into the 30 s limit.
    std::shared_ptr<EnumerationRecord> list(const ItemIdentifier &container, const fp::Page &page)
    {
        auto observer = std::make_shared<EnumerationRecord>();
        enumerator(container)->enumerateItems(observer, page);
        // On failure the QTest macros leave the enclosing function with a plain return, which a
        // function with a result cannot do. Inside the lambda that return is legal, but it ends
        // only the lambda: the test is marked as failed and the caller still gets the observer.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(observer->finishes, 1, 30000); }();
        return observer;
    }

    // For the working set only. Unlike list(), it hands the fake clock to the wait, so scripts may
    // include answers that make the enumerator back off.
    std::shared_ptr<ChangeRecord> changes(const fp::SyncAnchor &anchor)
    {
        auto observer = std::make_shared<ChangeRecord>();
        enumerator(ItemIdentifier::workingSet())->enumerateChanges(observer, anchor);
        [&] { QVERIFY(driveUntil(m_clock, [&] { return observer->finishes > 0; })); }();
        // Runs the event loop a little longer, so that a second finish would be counted before the
        // comparison with exactly 1.
        QTest::qWait(10);
        [&] { QCOMPARE(observer->finishes, 1); }();
        return observer;
    }

private slots:
    // URL, clock and random source are in place before the first enumerator is built.
    void initTestCase()
    {
        m_backend = std::make_unique<ScriptedBackend>();
        qputenv("VANTREL_API_BASE_URL", m_backend->stub.url().toString().toUtf8());
        m_clock.install();
        RandomSource::setShared(&m_random);
    }
    // m_random is a member and dies with the test object, so the shared pointer must not outlast
    // it.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    // Tests count requests from zero and index bodies from at(0), so scripts, recorded bodies and
    // delays of the test before have to go.
    void init()
    {
        m_fx = std::make_unique<ExtensionFixture>(m_clock);
        m_backend->actions.clear();
        m_backend->seen.clear();
        m_backend->stub.clear();
        m_clock.clearRequestedDelays();
    }
    void cleanup() { m_fx.reset(); }

    // The host snapshots 2,500 items over three pages, takes the snapshot cursor as its
    // anchor without asking the server, and then follows the change feed.
    void hostSnapshotsThenFollowsTheChangeFeed()
    {
        // The pages chain through "after": none, then p2, then p3, whose reply has no "next" and
        // so ends the listing. Each page carries a later cursor, which lets the test tell which
        // one was kept. It has to be the first: with 7:110 as the anchor, a change made after
        // 7:100 to an item on a page already listed would be missed.
        m_backend->actions["list_items"] = [](const QJsonObject &body) {
            const QString after = body.value("after").toString();
            // Tests for the key, not for its value: a first request that sent "after" as null
            // would fall through to the last reply and the item count would be wrong.
            if (!body.contains("after"))
                return ok({{"items", records(0, 1000)}, {"next", "p2"}, {"cursor", "7:100"}});
            if (after == "p2")
                return ok({{"items", records(1000, 1000)}, {"next", "p3"}, {"cursor", "7:105"}});
            return ok({{"items", records(2000, 500)}, {"cursor", "7:110"}});
        };
        // Only the cursor 7:100 gets the page with changes, a rename of i5 and the removal of i6.
        // Any other cursor gets an empty final page, which still moves the feed from 7:130 to
        // 7:131.
        m_backend->actions["list_changes"] = [](const QJsonObject &body) {
            if (body.value("cursor") == QJsonValue("7:100"))
                return ok({{"items", QJsonArray{record("i5", "renamed.txt"), record("i6", {}, "deleted")}},
                           {"cursor", "7:130"},
                           {"has_more", true}});
            return ok({{"items", QJsonArray()}, {"cursor", "7:131"}, {"has_more", false}});
        };

        // Declared before the system and the host, so the directory is removed after those locals
        // are gone.
        QTemporaryDir state;
        auto system = std::make_shared<fp::InProcessSystem>(state.path());
        fp::setDomainService(system);
        system->addDomain(fp::Domain(org, QStringLiteral("Acme")), [](fp::OptionalError) {});
        fp::Host host(system, [](const fp::Domain &d) { return std::make_shared<FileProviderExtension>(d); });
        host.start();

        // Idle alone does not say that a snapshot was taken, so the anchor must be there as well.
        QTRY_VERIFY_WITH_TIMEOUT(host.isIdle(org) && host.syncAnchor(org), 60000);
        QVERIFY(!host.lastError(org));
        // 1000 + 1000 + 500 items from the three pages.
        QCOMPARE(host.items(org).size(), 2500);
        QCOMPARE(m_backend->count("list_items"), 3);
        QCOMPARE(m_backend->bodies("list_items").at(0).value("limit"), QJsonValue(1000));
        QCOMPARE(m_backend->bodies("list_items").at(1).value("after"), QJsonValue("p2"));
        QCOMPARE(m_backend->bodies("list_items").at(2).value("after"), QJsonValue("p3"));
        // Stored on the first page, copied on the last; the anchor needed no backend call.
        QCOMPARE(SyncState::snapshotCursor(org), std::optional<QString>("7:100"));
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("7:100"));
        QCOMPARE(*host.syncAnchor(org), fp::SyncAnchor("7:100"));
        QCOMPARE(m_backend->count("cursor"), 0);

        // The host does not poll in this test; the signal for the working set is what starts the
        // change pass.
        system->managerFor(*system->domain(org))->signalEnumerator(ItemIdentifier::workingSet(), [](fp::OptionalError) {});
        // Two calls, because the first reply says has_more and the host then asks again from the
        // anchor it was just given.
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->count("list_changes") == 2 && host.isIdle(org), 60000);
        const auto asked = m_backend->bodies("list_changes");
        QCOMPARE(asked.at(0).value("cursor"), QJsonValue("7:100"));
        QCOMPARE(asked.at(1).value("cursor"), QJsonValue("7:130")); // more was coming
        // The snapshot cursor has done its work once changes are read. If it stayed, the working
        // set would go on naming 7:100 as its anchor.
        QVERIFY(!SyncState::snapshotCursor(org));
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("7:131"));
        QCOMPARE(*host.syncAnchor(org), fp::SyncAnchor("7:131"));
        // One less than the 2500 of the snapshot: i6 is gone, while i5 was changed in place.
        QCOMPARE(host.items(org).size(), 2499);
        QCOMPARE(host.item(org, ItemIdentifier("i5"))->name, QStringLiteral("renamed.txt"));
        QVERIFY(!host.item(org, ItemIdentifier("i6")));
        // Later tests in this process start without the in-process system.
        fp::setDomainService(nullptr);
    }

    // A "trashed" record counts as a deletion here, just like a "deleted" one. The test calls the
    // enumerator itself, because it has to look at the snapshot cursor between the call and the
    // wait, which changes() does not allow.
    void changePageReportsUpdatesAndDeletions()
    {
        m_backend->actions["list_changes"] = [](const QJsonObject &) {
            return ok({{"items", QJsonArray{record("a", "A.txt"), record("b", "B.txt", "trashed")}},
                       {"cursor", "9:20"},
                       {"has_more", true}});
        };
        // Differs from the anchor passed below, so the body check shows which of the two is sent:
        // 9:10, the caller's, and not 9:1.
        SyncState::setSnapshotCursor("9:1", org);
        auto observer = std::make_shared<ChangeRecord>();
        enumerator(ItemIdentifier::workingSet())->enumerateChanges(observer, "9:10");
        QVERIFY(!SyncState::snapshotCursor(org)); // removed before the entry point returned
        QTRY_COMPARE_WITH_TIMEOUT(observer->finishes, 1, 30000);
        QCOMPARE(observer->updatedIds(), QStringList{"a"});
        QCOMPARE(observer->updates.at(0).at(0)->filename(), QStringLiteral("A.txt"));
        QCOMPARE(observer->deletedIds(), QStringList{"b"});
        QCOMPARE(*observer->anchor, fp::SyncAnchor("9:20"));
        // has_more is passed on as moreComing; asking for the next page is then up to the host.
        QVERIFY(observer->moreComing);
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("9:20"));
        QCOMPARE(m_backend->bodies("list_changes").at(0).value("cursor"), QJsonValue("9:10"));
    }

    // With nothing to report the observer gets no update or deletion call at all, yet the cursor
    // goes from 9:20 to 9:21. Otherwise the next pass would read the same stretch of the feed
    // again.
    void emptyChangePageStillMovesTheCursor()
    {
        m_backend->actions["list_changes"] = [](const QJsonObject &) {
            return ok({{"items", QJsonArray()}, {"cursor", "9:21"}, {"has_more", false}});
        };
        auto observer = changes("9:20");
        QVERIFY(observer->updates.isEmpty() && observer->deletions.isEmpty());
        QCOMPARE(*observer->anchor, fp::SyncAnchor("9:21"));
        QVERIFY(!observer->moreComing);
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("9:21"));
    }

    // Each row pairs a backend answer with the code the host should see. Only the 410 expires the
    // anchor; the other two leave it valid, so the host can ask again from the same place.
    void changeFeedFailuresStoreNoCursor_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("expected");
        QTest::newRow("resync required") << 410 << "resync_required" << int(ErrorCode::syncAnchorExpired);
        QTest::newRow("signed out") << 401 << "unauthorized" << int(ErrorCode::notAuthenticated);
        QTest::newRow("refused") << 403 << "forbidden" << int(ErrorCode::cannotSynchronize);
    }
    void changeFeedFailuresStoreNoCursor()
    {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(int, expected);
        m_backend->actions["list_changes"] = [status, code](const QJsonObject &) {
            return StubResponse::json(status, QJsonObject{{"error", code}});
        };
        // Stored beforehand so that a cursor that was wiped would show as well as one that was
        // moved.
        SyncState::setWorkingSetCursor("5:5", org);
        auto observer = changes("5:5");
        QVERIFY(observer->error);
        QCOMPARE(observer->error->code(), expected);
        // Without a new anchor the host stays at 5:5, and no change is skipped.
        QVERIFY(!observer->anchor);
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("5:5"));
    }

    // Follows deletions the backend refused earlier. Ids that the change page mentions are settled
    // by it; the others are looked up one by one with get_item. A live answer reports the item
    // again, a record that is not live or a 404 drops the id, and a lookup without an answer keeps
    // it for a later pass.
    void refusedDeletionsAreResolvedReReportedOrKept()
    {
        // One id for each outcome: "a" is on the page, "b" is live, "c" is deleted, "d" gives 404
        // and "e" gets no answer.
        for (const char *id : {"a", "b", "c", "d", "e"})
            SyncState::addRejectedDelete(id, org);
        m_backend->actions["list_changes"] = [](const QJsonObject &) {
            return ok({{"items", QJsonArray{record("a"), record("x"), record("y", {}, "deleted")}},
                       {"cursor", "4:4"},
                       {"has_more", false}});
        };
        m_backend->actions["get_item"] = [](const QJsonObject &body) {
            const QString id = body.value("item_id").toString();
            // Storing back the list as it was read at the start would lose "z", so only settled
            // ids may be taken out.
            if (id == "b") {
                // A deletion refused while this page is worked on must survive it.
                SyncState::addRejectedDelete("z", org);
                return ok({{"item", record("b")}});
            }
            if (id == "c")
                return ok({{"item", record("c", {}, "deleted")}});
            if (id == "d")
                return failure(404, "not_found");
            return StubResponse::dropped(); // "e": unreachable
        };
        auto observer = changes("4:3");
        // The failed lookup of "e" does not fail the page.
        QVERIFY(!observer->error);
        // Found on the page, re-reported after a live lookup; gone (not live or 404) dropped.
        QCOMPARE(observer->updatedIds(), (QStringList{"a", "x", "b"}));
        // Items from the page and the re-reported "b" arrive in a single batch, page items first.
        QCOMPARE(observer->updates.size(), 1);
        QCOMPARE(observer->deletedIds(), QStringList{"y"});
        QStringList looked;
        for (const auto &b : m_backend->bodies("get_item"))
            looked.append(b.value("item_id").toString());
        // A dropped request may be sent again, so "e" can occur more than once. What counts is the
        // order of first lookups and that "a" is not among them.
        looked.removeDuplicates();
        QCOMPARE(looked, (QStringList{"b", "c", "d", "e"}));
        QCOMPARE(SyncState::rejectedDeletes(org), (QStringList{"e", "z"}));
        // The cursor moves on although "e" is still open, since the id is kept in its own list and
        // does not depend on the feed.
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("4:4"));
    }

    // The marker file maps the ids of items being restored to names. When the change page shows
    // such an item as restored, the app is told first and the observer gets its update afterwards.
    void finishedRestorePostsBeforeTheUpdates()
    {
        QFile marker(*restoreMarkerURL(org));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write(R"({"r1":"Old name.pdf","r2":"Other.pdf"})");
        marker.close();
        m_backend->actions["list_changes"] = [](const QJsonObject &) {
            // r1 is in the marker and on the page, q only on the page, r2 only in the marker. One
            // message must come out of this, for r1.
            return ok({{"items", QJsonArray{record("r1", "Plan.pdf", "live", "restored"), record("q")}},
                       {"cursor", "6:6"}});
        };
        QList<AppRequest::Request> atUpdate;
        auto observer = std::make_shared<ChangeRecord>();
        // Drains at the moment of the update, so atUpdate holds only what was posted before it.
        // The second drain below then shows that nothing followed.
        observer->onUpdate = [&] { atUpdate = AppRequest::drain(); };
        enumerator(ItemIdentifier::workingSet())->enumerateChanges(observer, "6:5");
        QTRY_COMPARE_WITH_TIMEOUT(observer->finishes, 1, 30000);
        QCOMPARE(atUpdate.size(), 1);
        QCOMPARE(atUpdate[0].kind, AppRequest::Kind::restoreReady);
        // The name comes from the page, not from the marker, which still has "Old name.pdf".
        QCOMPARE(atUpdate[0].name, std::optional<QString>("Plan.pdf"));
        QVERIFY(!atUpdate[0].tier && !atUpdate[0].detail);
        QCOMPARE(atUpdate[0].at, m_clock.nowReferenceSeconds());
        QVERIFY(AppRequest::drain().isEmpty());
        QVERIFY(marker.open(QIODevice::ReadOnly));
        // r1 is taken out so that it is not announced twice; r2 keeps waiting.
        QCOMPARE(QJsonDocument::fromJson(marker.readAll()).object(), (QJsonObject{{"r2", "Other.pdf"}}));
    }

    // A next page needs both a full page of 500 and a "next" value. With 499 items "next" is
    // ignored, and 500 items without it end the listing.
    void folderPaging_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("withNext");
        QTest::addColumn<bool>("nextPage");
        QTest::newRow("500 with next") << 500 << true << true;
        QTest::newRow("499 with next") << 499 << true << false;
        QTest::newRow("500 without next") << 500 << false << false;
        QTest::newRow("none") << 0 << false << false;
    }
    void folderPaging()
    {
        QFETCH(int, count);
        QFETCH(bool, withNext);
        QFETCH(bool, nextPage);
        // The reply to a request with "after" holds one item and no "next", so the second listing
        // ends there.
        m_backend->actions["list_folder"] = [count, withNext](const QJsonObject &body) {
            if (body.contains("after"))
                return ok({{"items", QJsonArray{record("last")}}, {"cursor", "1:1"}});
            QJsonObject reply{{"items", records(0, count)}, {"cursor", "1:1"}};
            if (withNext)
                reply.insert("next", folderNext());
            return ok(reply);
        };
        // The initial page must not be sent as "after": the script would then return the single
        // item "last" and the count would not match.
        auto first = list(ItemIdentifier("f9"), fp::initialPageSortedByDate());
        QVERIFY(!first->error);
        QCOMPARE(first->batches.size(), 1); // also when empty
        QCOMPARE(first->batches.at(0).size(), count);
        QCOMPARE(m_backend->bodies("list_folder").at(0).value("parent_id"), QJsonValue("f9"));
        QCOMPARE(first->nextPage.has_value(), nextPage);
        if (!nextPage)
            return;
        // The page goes back as "after", unchanged.
        auto second = list(ItemIdentifier("f9"), *first->nextPage);
        // The value travels inside fp::Page as JSON bytes. It is compared as a JSON value, so the
        // order of keys does not matter, but types and letters do.
        QCOMPARE(m_backend->bodies("list_folder").at(1).value("after"), QJsonValue(folderNext()));
        QCOMPARE(second->ids(), QStringList{"last"});
        QVERIFY(!second->nextPage);
    }

    // A folder listing hands on a "deleted" record too, where the working set listing leaves it
    // out.
    void folderListingPassesEveryItemAndNamesItsParent()
    {
        m_backend->actions["list_folder"] = [](const QJsonObject &) {
            return ok({{"items", QJsonArray{record("a"), record("gone", {}, "deleted")}}, {"cursor", "1:1"}});
        };
        auto top = list(ItemIdentifier::rootContainer(), fp::initialPageSortedByName());
        QCOMPARE(top->ids(), (QStringList{"a", "gone"}));
        // The root is sent as an explicit null. A missing key would read as Undefined, which is
        // not equal to Null.
        QCOMPARE(m_backend->bodies("list_folder").at(0).value("parent_id"), QJsonValue(QJsonValue::Null));

        m_backend->actions["list_folder"] = [](const QJsonObject &) { return failure(403, "forbidden"); };
        auto refused = list(ItemIdentifier("f1"), fp::initialPageSortedByName());
        QVERIFY(refused->error && refused->error->is(ErrorCode::cannotSynchronize));
    }

    // Three ways for a page to be wrong: no JSON at all, an object with a number as id and no
    // name_key, and an array in place of an object.
    void undecodableFolderPageFailsWithTheDecodingError()
    {
        for (const fp::Page &page : {fp::Page("not json"), fp::Page(R"({"id":5})"), fp::Page("[]")}) {
            auto observer = list(ItemIdentifier("f1"), page);
            // Foreign means that the original exception is carried along and not turned into a
            // File Provider code.
            QVERIFY(observer->error && observer->error->isForeign());
            bool decoding = false;
            try {
                // The type can only be checked by throwing the exception again. The catch-all
                // keeps another type from leaving the test, and decoding then stays false.
                observer->error->rethrowForeign();
            } catch (const PageDecodingError &) {
                decoding = true;
            } catch (...) {
            }
            QVERIFY(decoding);
        }
        // The page is decoded before a request is sent, so the backend hears nothing.
        QCOMPARE(m_backend->stub.requestCount(), 0);
    }

    // The only page is first and last at once: its cursor is stored as the snapshot cursor and
    // copied within the same call, so the working set ends at 2:2.
    void workingSetListsLiveItemsOnly()
    {
        m_backend->actions["list_items"] = [](const QJsonObject &) {
            return ok({{"items", QJsonArray{record("a"), record("b", {}, "deleted")}}, {"cursor", "2:2"}});
        };
        auto observer = list(ItemIdentifier::workingSet(), fp::initialPageSortedByName());
        QCOMPARE(observer->ids(), QStringList{"a"});
        QVERIFY(!observer->nextPage);
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("2:2"));
    }

    // Starts in the middle, with no snapshot cursor from a first page. The 3:9 of this page must
    // not stand in for it, as changes between 3:5 and 3:9 would then be skipped.
    void lastPageWithoutSnapshotCursorLeavesTheCursor()
    {
        m_backend->actions["list_items"] = [](const QJsonObject &) {
            return ok({{"items", QJsonArray{record("z")}}, {"cursor", "3:9"}});
        };
        SyncState::setWorkingSetCursor("3:5", org);
        // Working set pages are plain strings and go out as they are; only folder pages hold JSON.
        auto observer = list(ItemIdentifier::workingSet(), fp::Page("p7"));
        QCOMPARE(m_backend->bodies("list_items").at(0).value("after"), QJsonValue("p7"));
        QCOMPARE(observer->ids(), QStringList{"z"});
        QVERIFY(!SyncState::snapshotCursor(org));
        QCOMPARE(SyncState::workingSetCursor(org), std::optional<QString>("3:5"));
    }

    // No script is set for list_items. The refusal becomes a normal finish without batches, and no
    // cursor is stored that a later anchor question could pick up.
    void backendWithoutWorkingSetGivesAnEmptyOne()
    {
        auto observer = list(ItemIdentifier::workingSet(), fp::initialPageSortedByName()); // 400 unknown_action
        QVERIFY(!observer->error);
        QVERIFY(observer->batches.isEmpty());
        QVERIFY(!observer->nextPage);
        QVERIFY(!SyncState::snapshotCursor(org) && !SyncState::workingSetCursor(org));
    }

    void workingSetAnchorIsTheSnapshotCursor()
    {
        SyncState::setSnapshotCursor("8:80", org);
        std::optional<fp::SyncAnchor> anchor;
        // The callbacks write to locals by reference, and no event loop runs before the first
        // check, so the first answer must come from inside the call.
        int answers = 0;
        enumerator(ItemIdentifier::workingSet())->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
            ++answers;
            anchor = a;
        });
        QCOMPARE(answers, 1); // before the call returned
        QCOMPARE(*anchor, fp::SyncAnchor("8:80"));

        // Any other container asks the server.
        m_backend->actions["cursor"] = [](const QJsonObject &) { return ok({{"cursor", "8:99"}}); };
        // The snapshot cursor 8:80 is still stored here, but it speaks for the working set only.
        enumerator(ItemIdentifier::rootContainer())->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
            ++answers;
            anchor = a;
        });
        QTRY_COMPARE_WITH_TIMEOUT(answers, 2, 30000);
        QCOMPARE(*anchor, fp::SyncAnchor("8:99"));
        QCOMPARE(m_backend->count("cursor"), 1);
    }

    void serverAnchorFallsBackAfterThreeFailures_data()
    {
        QTest::addColumn<QString>("stored"); // empty: none
        QTest::newRow("stored cursor") << "3:33";
        QTest::newRow("nothing stored") << "";
    }
    // Attempts fall at 0 s, 2 s and 6 s of fake time. After the third failure the stored working
    // set cursor is the answer, or no anchor if there is none.
    void serverAnchorFallsBackAfterThreeFailures()
    {
        QFETCH(QString, stored);
        if (!stored.isEmpty())
            SyncState::setWorkingSetCursor(stored, org);
        m_backend->actions["cursor"] = [](const QJsonObject &) { return failure(403, "forbidden"); };
        const QDateTime start = m_clock.now();
        int answers = 0;
        std::optional<fp::SyncAnchor> anchor;
        enumerator(ItemIdentifier::workingSet())->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
            ++answers;
            anchor = a;
        });
        QTRY_COMPARE_WITH_TIMEOUT(m_backend->count("cursor"), 1, 30000);
        // The clock may only be moved once the wait has been asked for. Moved earlier, the time
        // would pass before the wait began and the retry would come too late for the checks.
        QTRY_COMPARE_WITH_TIMEOUT(m_clock.requestedDelays().back(), Millis(2000), 30000);
        // One millisecond short of the wait: the count must stay at 1, and the last millisecond
        // then lets the second attempt go.
        m_clock.advance(1999ms);
        QTest::qWait(20);
        QCOMPARE(m_backend->count("cursor"), 1);
        m_clock.advance(1ms);
        QTRY_COMPARE_WITH_TIMEOUT(m_backend->count("cursor"), 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(m_clock.requestedDelays().back(), Millis(4000), 30000);
        m_clock.advance(3999ms);
        QTest::qWait(20);
        QCOMPARE(m_backend->count("cursor"), 2);
        m_clock.advance(1ms);
        // No clock step is needed here, so there is no wait after the third failure.
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 30000);
        QCOMPARE(m_backend->count("cursor"), 3);
        // 2000 + 4000 ms.
        QCOMPARE(start.msecsTo(m_clock.now()), 6000);
        if (stored.isEmpty())
            QVERIFY(!anchor);
        else
            QCOMPARE(*anchor, stored.toUtf8());
        // Another minute brings no second answer.
        m_clock.advance(60s);
        QTest::qWait(20);
        QCOMPARE(answers, 1);
    }

    // Outside the working set, a change request finishes inside the call, hands the given anchor
    // back and leaves the snapshot cursor alone, since only the working set feed uses it up.
    void otherContainersHaveNoChangesAndTheTrashIsEmpty()
    {
        for (const auto &id : {ItemIdentifier::rootContainer(), ItemIdentifier::trashContainer(), ItemIdentifier("f1")}) {
            SyncState::setSnapshotCursor("1:1", org);
            auto observer = std::make_shared<ChangeRecord>();
            enumerator(id)->enumerateChanges(observer, "given");
            QCOMPARE(observer->finishes, 1);
            QCOMPARE(*observer->anchor, fp::SyncAnchor("given"));
            QVERIFY(!observer->moreComing);
            QCOMPARE(SyncState::snapshotCursor(org), std::optional<QString>("1:1"));
        }
        auto trash = std::make_shared<EnumerationRecord>();
        enumerator(ItemIdentifier::trashContainer())->enumerateItems(trash, fp::initialPageSortedByName());
        QCOMPARE(trash->finishes, 1);
        // The trash reports no batch at all, unlike an empty folder, which reports one empty
        // batch.
        QVERIFY(trash->batches.isEmpty() && !trash->nextPage && !trash->error);
        // Gives a request sent late the time to reach the stub before the count is checked.
        QTest::qWait(20);
        QCOMPARE(m_backend->stub.requestCount(), 0);
    }
};

VT_TEST_MAIN(TestEnumeration)
#include "tst_extension_enumeration.moc"

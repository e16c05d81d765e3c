// File-sync listings, the change cursor, and the write actions with their refusals.
#include "tests/devbackend/BackendHarness.h"
#include "tests/support/TestMain.h"

#include <QTest>

using namespace vt;
using namespace vt::test;

namespace {

// Exercises the backend's file-sync calls as a client would: list a folder or the whole
// organization, follow changes from a cursor, and create, rename, move or delete with the version
// the caller last saw. The tests check both the results and the exact status and error code of
// refusals. init() starts a seeded backend on a fake clock and signs in, and the tests then work
// through the harness's sync calls, using its control calls for things a client can't do, such as
// acting as another device. Versions matter throughout: an accepted rename, move or delete raises
// an item's version, so the next call has to pass the new one.
QString idOf(const QJsonObject &o)
{
    return o.value(QLatin1String("id")).toString();
}

// Takes the id from a reply's "item". A refused call has no such object and gives an empty string,
// so a failed setup step shows up later as an unknown id unless the test checks it.
QString itemId(const Reply &r)
{
    return idOf(r.json().value(QLatin1String("item")).toObject());
}

// Builds the parameter object for a sync or control call. A name given twice keeps its last value,
// because insert() replaces.
QJsonObject params(std::initializer_list<QPair<QString, QJsonValue>> list)
{
    QJsonObject o;
    for (const auto &p : list)
        o.insert(p.first, p.second);
    return o;
}

} // namespace

// Every test function and data row starts from the same seeded data, so the tests can rely on
// names like Projects and on seeded items being at version 1.
class TstDevBackendSync : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // The fake clock starts at the real time and is installed before the harness is built, so
        // the backend starts up with it already in place.
        m_clock = std::make_unique<FakeClock>(RealClock().now());
        m_clock->install();
        // The limit is lowered to 5 so that a folder of six items is already too large to delete;
        // the test for that need not create many items.
        m_h = std::make_unique<BackendHarness>([](devbackend::BackendConfig &c) { c.folderTooLargeCount = 5; });
        QVERIFY(m_h->start());
        m_token = m_h->signIn();
        m_org = m_h->orgId(QStringLiteral("Northwind Studio"));
    }
    void cleanup()
    {
        // Reverse order of init(): the backend must be gone before the clock it was started under.
        m_h.reset();
        m_clock.reset();
    }

    void folderListingShowsLiveChildrenInNameOrder()
    {
        // A null "parent_id" asks for the top level of the organization.
        const Reply r = m_h->sync(m_token, QStringLiteral("list_folder"), m_org, params({{"parent_id", QJsonValue::Null}, {"limit", 500}}));
        QCOMPARE(r.status, 200);
        QStringList names;
        for (const QJsonValue &v : r.json().value(QLatin1String("items")).toArray())
            names << v.toObject().value(QLatin1String("name")).toString();
        // The whole list is compared, so a missing item, an extra one or a different order fails.
        QCOMPARE(names, (QStringList{QStringLiteral("Archive 2019.zip"), QStringLiteral("Invoices"), QStringLiteral("Projects")}));
        // Three items fit well within the limit of 500, and the last page is marked by leaving
        // "next" out, not by a null.
        QVERIFY(!r.json().contains(QLatin1String("next")));
        const QJsonObject archive = r.json().value(QLatin1String("items")).toArray().at(0).toObject();
        QCOMPARE(archive.value(QLatin1String("tier")).toString(), QStringLiteral("frozen"));
        QCOMPARE(archive.value(QLatin1String("kind")).toString(), QStringLiteral("file"));
        QCOMPARE(archive.value(QLatin1String("status")).toString(), QStringLiteral("live"));
        // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
        QVERIFY(archive.value(QLatin1String("content_sha256")).toString().size() == 64);
        QVERIFY(archive.value(QLatin1String("version")).isDouble());
        // isNull() is false for a missing key, so a top-level item has to carry "parent_id" with
        // an explicit null.
        QVERIFY(archive.value(QLatin1String("parent_id")).isNull());

        // A deleted child is gone from the listing; an unknown parent is 404 "not_found".
        const QJsonObject invoices = m_h->child(m_token, m_org, QString(), QStringLiteral("Invoices"));
        // The version is taken from the listing just read, as a delete is refused when
        // "base_version" does not match.
        QCOMPARE(m_h->sync(m_token, QStringLiteral("delete"), m_org,
                           params({{"item_id", idOf(invoices)}, {"base_version", invoices.value(QLatin1String("version"))}})).status, 200);
        QVERIFY(m_h->child(m_token, m_org, QString(), QStringLiteral("Invoices")).isEmpty());
        // The parent asked for is the folder just deleted: as a parent it counts as unknown,
        // although its record still exists and get_item would return it.
        const Reply gone = m_h->sync(m_token, QStringLiteral("list_folder"), m_org, params({{"parent_id", idOf(invoices)}}));
        QCOMPARE(gone.status, 404);
        QCOMPARE(gone.error(), QStringLiteral("not_found"));
    }

    void pagesAreFullUntilTheLast()
    {
        // 1001 top-level items: listings of 500 are full with "next" until the last page.
        const QJsonObject folder = m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", "Bulk"}}))
                                       .json().value(QLatin1String("item")).toObject();
        const QString bulk = idOf(folder);
        // Taken after the folder is created and before its children are, so the change feed below
        // holds the 1001 children and not the folder.
        const QString before = m_h->sync(m_token, QStringLiteral("cursor"), m_org).json().value(QLatin1String("cursor")).toString();
        // The numbers are padded to four digits, f0000 to f1000, so name order equals creation
        // order. Without padding "f10" would sort before "f2". The control call is used for the
        // setup, so these items don't pass through create_folder.
        for (int i = 0; i < 1001; ++i)
            m_h->control(QStringLiteral("create_item"), params({{"organization_id", m_org}, {"parent_id", bulk}, {"kind", "folder"},
                                                                {"name", QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0'))}}));
        QStringList seen;
        // Starts undefined, so the first request goes out without "after".
        QJsonValue after;
        QList<int> sizes;
        // Three pages are expected. The cap of five makes a server that never ends its listing
        // fail the size check instead of hanging the test.
        for (int page = 0; page < 5; ++page) {
            QJsonObject p = params({{"parent_id", bulk}, {"limit", 500}});
            if (!after.isUndefined())
                p.insert(QStringLiteral("after"), after);
            const QJsonObject r = m_h->sync(m_token, QStringLiteral("list_folder"), m_org, p).json();
            const QJsonArray items = r.value(QLatin1String("items")).toArray();
            sizes << int(items.size());
            for (const QJsonValue &v : items)
                seen << v.toObject().value(QLatin1String("name")).toString();
            if (!r.contains(QLatin1String("next")))
                break;
            // "next" is handed back as it came. The client need not understand it, but its values
            // must all be strings.
            after = r.value(QLatin1String("next"));
            for (const QString &k : after.toObject().keys())
                QVERIFY(after.toObject().value(k).isString());
        }
        // 1001 items at 500 a page: two full pages and one item left over.
        QCOMPARE(sizes, (QList<int>{500, 500, 1}));
        QCOMPARE(seen.size(), 1001);
        // As a set the names still number 1001, so no item came twice; together with the count
        // above, none was skipped at a page boundary either.
        QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), 1001);
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));

        // The change feed pages the same 1001 changes by 500 with "has_more".
        QString cursor = before;
        QList<int> changeSizes;
        QList<bool> more;
        int total = 0;
        for (int page = 0; page < 5; ++page) {
            // Each request continues from the cursor that the page before returned. Unlike the
            // folder listing, the feed returns a cursor on the last page too, and "has_more" tells
            // whether to go on.
            const QJsonObject r = m_h->sync(m_token, QStringLiteral("list_changes"), m_org, params({{"cursor", cursor}, {"limit", 500}})).json();
            changeSizes << int(r.value(QLatin1String("items")).toArray().size());
            total += int(r.value(QLatin1String("items")).toArray().size());
            more << r.value(QLatin1String("has_more")).toBool();
            cursor = r.value(QLatin1String("cursor")).toString();
            if (!more.last())
                break;
        }
        QCOMPARE(changeSizes, (QList<int>{500, 500, 1}));
        QCOMPARE(more, (QList<bool>{true, true, false}));
        // Once the feed is read to its end, its cursor equals the organization's current one, so a
        // client that stores it is up to date.
        QCOMPARE(cursor, m_h->sync(m_token, QStringLiteral("cursor"), m_org).json().value(QLatin1String("cursor")).toString());
    }

    void workingSetSnapshotPagesById()
    {
        QStringList ids;
        QString after;
        QString firstCursor;
        // With seven items and a limit of 3 the pages hold 3, 3 and 1; the cap of ten only guards
        // against an endless listing.
        for (int page = 0; page < 10; ++page) {
            QJsonObject p = params({{"limit", 3}});
            if (!after.isEmpty())
                p.insert(QStringLiteral("after"), after);
            const QJsonObject r = m_h->sync(m_token, QStringLiteral("list_items"), m_org, p).json();
            QVERIFY(r.value(QLatin1String("cursor")).isString());
            // The first page's cursor is the one worth keeping: changes made while the later pages
            // are read come after it, so following the feed from there picks them up.
            if (page == 0)
                firstCursor = r.value(QLatin1String("cursor")).toString();
            for (const QJsonValue &v : r.value(QLatin1String("items")).toArray()) {
                QCOMPARE(v.toObject().value(QLatin1String("status")).toString(), QStringLiteral("live"));
                ids << idOf(v.toObject());
            }
            // Here "next" is a plain string, while list_folder returns an object. Anything but a
            // string ends the loop.
            if (!r.value(QLatin1String("next")).isString())
                break;
            after = r.value(QLatin1String("next")).toString();
        }
        QCOMPARE(ids.size(), 7); // the seeded organization's items
        // Ordering by id keeps the paging steady, since a rename in between does not move an item
        // to another page.
        QVERIFY(std::is_sorted(ids.begin(), ids.end()));
        // Nothing was written during the paging, so the first page's cursor must still be current.
        QCOMPARE(firstCursor, m_h->sync(m_token, QStringLiteral("cursor"), m_org).json().value(QLatin1String("cursor")).toString());
    }

    void cursorMovesOnlyWithChanges()
    {
        // Asks the server again at each call, so comparing two results shows whether anything
        // moved in between.
        auto cursor = [&] { return m_h->sync(m_token, QStringLiteral("cursor"), m_org).json().value(QLatin1String("cursor")).toString(); };
        const QString c1 = cursor();
        // Reading calls must leave the cursor alone, or clients would be told of changes that did
        // not happen.
        m_h->sync(m_token, QStringLiteral("list_folder"), m_org);
        m_h->sync(m_token, QStringLiteral("whoami"), m_org);
        QCOMPARE(cursor(), c1);
        // Another organization's change does not move this one.
        const QString harbor = m_h->orgId(QStringLiteral("Harbor Research"));
        QCOMPARE(m_h->sync(m_token, QStringLiteral("create_folder"), harbor, params({{"name", "Elsewhere"}})).status, 200);
        QCOMPARE(cursor(), c1);

        const Reply made = m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", "New"}}));
        const QString c2 = cursor();
        QVERIFY(c2 != c1);
        // A cursor is an epoch and a sequence number joined by a colon, and section(':', -1) takes
        // the part after the last colon. One created folder moves the number by exactly one, for
        // example from 7 to 8.
        QCOMPARE(c2.section(QLatin1Char(':'), -1).toLongLong(), c1.section(QLatin1Char(':'), -1).toLongLong() + 1);
        // Asking from c1 returns what came after it: the one new folder, and c2 as the place to
        // continue.
        const QJsonObject page = m_h->sync(m_token, QStringLiteral("list_changes"), m_org, params({{"cursor", c1}, {"limit", 500}})).json();
        const QJsonArray items = page.value(QLatin1String("items")).toArray();
        QCOMPARE(items.size(), 1);
        QCOMPARE(idOf(items[0].toObject()), itemId(made));
        QCOMPARE(page.value(QLatin1String("cursor")).toString(), c2);
        QCOMPARE(page.value(QLatin1String("has_more")).toBool(), false);

        // A deletion comes back as a record with status "deleted", once, in its latest state.
        m_h->sync(m_token, QStringLiteral("rename_move"), m_org, params({{"item_id", itemId(made)}, {"base_version", 1}, {"name", "Newer"}}));
        m_h->sync(m_token, QStringLiteral("delete"), m_org, params({{"item_id", itemId(made)}, {"base_version", 2}}));
        // Two changes lie between c2 and now, a rename and a delete, yet the feed holds one
        // record: it reports an item's latest state, not its history. The new name "Newer" shows
        // that the rename was not lost.
        const QJsonArray later = m_h->sync(m_token, QStringLiteral("list_changes"), m_org, params({{"cursor", c2}}))
                                     .json().value(QLatin1String("items")).toArray();
        QCOMPARE(later.size(), 1);
        QCOMPARE(later[0].toObject().value(QLatin1String("status")).toString(), QStringLiteral("deleted"));
        QCOMPARE(later[0].toObject().value(QLatin1String("name")).toString(), QStringLiteral("Newer"));
    }

    void unusableCursorsNeedAResync_data()
    {
        // The epoch is known only once a backend runs, and this function runs before init(). Rows
        // that need the right epoch write the placeholder EPOCH.
        QTest::addColumn<QString>("cursor");
        QTest::newRow("other epoch") << "deadbeef:1";
        QTest::newRow("client fallback") << "0:0";
        // The epoch is right but the number lies far beyond what the server has handed out, so the
        // cursor can't be one it issued.
        QTest::newRow("future") << "EPOCH:999999";
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("negative") << "EPOCH:-1";
    }
    void unusableCursorsNeedAResync()
    {
        QFETCH(QString, cursor);
        const QString epoch = m_h->control(QStringLiteral("state")).value(QLatin1String("epoch")).toString();
        // Fills in the running backend's epoch; rows without the placeholder stay as they are.
        cursor.replace(QStringLiteral("EPOCH"), epoch);
        const Reply r = m_h->sync(m_token, QStringLiteral("list_changes"), m_org, params({{"cursor", cursor}}));
        // Malformed cursors get the same 410 as outdated ones, so a client needs just one
        // reaction: drop its state and list everything again.
        QCOMPARE(r.status, 410);
        QCOMPARE(r.error(), QStringLiteral("resync_required"));
    }

    void getItemAnswersDeletedRecords()
    {
        const QString id = itemId(m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", "Short-lived"}})));
        m_h->sync(m_token, QStringLiteral("delete"), m_org, params({{"item_id", id}, {"base_version", 1}}));
        // Unlike a folder listing, a lookup by id still answers for a deleted item, with status
        // "deleted", so a client can tell a deletion from an id that never existed.
        const Reply r = m_h->sync(m_token, QStringLiteral("get_item"), m_org, params({{"item_id", id}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json().value(QLatin1String("item")).toObject().value(QLatin1String("status")).toString(), QStringLiteral("deleted"));
        QCOMPARE(m_h->sync(m_token, QStringLiteral("get_item"), m_org, params({{"item_id", "nope"}})).error(), QStringLiteral("not_found"));
        // No parameters at all: a missing id has its own code, apart from "not_found" for an
        // unknown one.
        QCOMPARE(m_h->sync(m_token, QStringLiteral("get_item"), m_org).error(), QStringLiteral("item_id_required"));
        // Items are looked up within the caller's organization only.
        const QString harbor = m_h->orgId(QStringLiteral("Harbor Research"));
        // The user belongs to this organization as well, so the 404 is about where the item lives
        // and not about access.
        QCOMPARE(m_h->sync(m_token, QStringLiteral("get_item"), harbor, params({{"item_id", id}})).status, 404);
    }

    void namesAreChecked_data()
    {
        // Each row gives a name, the expected status and the expected error code. The conflict
        // rows depend on folders that exist when the test body runs: the seeded Projects, and the
        // one the body creates.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("empty") << "" << 400 << "name_empty";
        QTest::newRow("slash") << "a/b" << 400 << "name_invalid_characters";
        QTest::newRow("colon") << "a:b" << 400 << "name_invalid_characters";
        // This row and the next show that reserved device names are matched whatever their case
        // and also in front of an extension.
        QTest::newRow("reserved") << "CON" << 400 << "name_reserved";
        QTest::newRow("reserved with extension") << "lpt1.txt" << 400 << "name_reserved";
        QTest::newRow("trailing dot") << "notes." << 400 << "name_trailing_space_or_dot";
        QTest::newRow("trailing space") << "notes " << 400 << "name_trailing_space_or_dot";
        QTest::newRow("too long") << QString(256, QLatin1Char('x')) << 400 << "name_too_long";
        QTest::newRow("clash ignoring case") << "projects" << 409 << "name_conflict";
        // The name is spelled with a plain "e" followed by the combining accent U+0301. NFC turns
        // the pair into U+00E9, the spelling of the folder made in the test body, so the two count
        // as equal.
        QTest::newRow("clash after NFC") << QStringLiteral("Caf\u0065\u0301") << 409 << "name_conflict";
        // A successful reply has no error code, and error() is expected to be empty.
        QTest::newRow("fine") << "Plans 2027" << 200 << "";
    }
    void namesAreChecked()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        QFETCH(QString, code);
        // Created for every row, though only the NFC row needs it.
        m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", QStringLiteral("Caf\u00e9")}}));
        const Reply r = m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", name}, {"parent_id", QJsonValue::Null}}));
        QCOMPARE(r.status, status);
        QCOMPARE(r.error(), code);
        if (status == 200) {
            const QJsonObject item = r.json().value(QLatin1String("item")).toObject();
            QCOMPARE(item.value(QLatin1String("kind")).toString(), QStringLiteral("folder"));
            QCOMPARE(item.value(QLatin1String("version")).toInt(), 1);
            QCOMPARE(item.value(QLatin1String("can_change")).toBool(), true);
            QCOMPARE(r.json().value(QLatin1String("conflict")).toBool(), false);
        }
        // A conflict reply also carries a "current" record, so the client can show what is in the
        // way without asking again.
        if (code == QLatin1String("name_conflict"))
            QVERIFY(r.json().value(QLatin1String("current")).isObject());
    }

    void createFolderRefusals()
    {
        // A parent id that can't be found is reported as "parent_missing", not as the "not_found"
        // used for the item itself.
        QCOMPARE(m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", "x"}, {"parent_id", "missing"}})).error(),
                 QStringLiteral("parent_missing"));
        const QByteArray viewer = m_h->signIn(QStringLiteral("viewer@vantrel.test"));
        const Reply ro = m_h->sync(viewer, QStringLiteral("create_folder"), m_org, params({{"name", "x"}}));
        QCOMPARE(ro.status, 403);
        QCOMPARE(ro.error(), QStringLiteral("read_only"));
        // A viewer can still list the folder; "can_change" is false there, so a client can disable
        // editing before it runs into the 403.
        const QJsonObject listed = m_h->child(viewer, m_org, QString(), QStringLiteral("Projects"));
        QCOMPARE(listed.value(QLatin1String("can_change")).toBool(), false);
    }

    void renameAndMove()
    {
        const QJsonObject projects = m_h->child(m_token, m_org, QString(), QStringLiteral("Projects"));
        const QJsonObject website = m_h->child(m_token, m_org, idOf(projects), QStringLiteral("Website"));
        const QJsonObject brief = m_h->child(m_token, m_org, idOf(projects), QStringLiteral("Brief.txt"));
        const QJsonObject invoices = m_h->child(m_token, m_org, QString(), QStringLiteral("Invoices"));
        // Returns the raw reply, so the calls below can check refusals as well as results.
        auto move = [&](QJsonObject p) { return m_h->sync(m_token, QStringLiteral("rename_move"), m_org, p); };

        // The versions of Brief.txt run through the rest of this test: this rename takes it from 1
        // to 2, the move to the root to 3, and the move into Invoices to 4. The refused call with
        // version 1 in between does not count, so inserting or removing an accepted call shifts
        // all later base versions.
        const Reply renamed = move(params({{"item_id", idOf(brief)}, {"base_version", 1}, {"name", "Brief v2.txt"}}));
        QCOMPARE(renamed.status, 200);
        const QJsonObject item = renamed.json().value(QLatin1String("item")).toObject();
        QCOMPARE(item.value(QLatin1String("name")).toString(), QStringLiteral("Brief v2.txt"));
        QCOMPARE(item.value(QLatin1String("version")).toInt(), 2);
        QCOMPARE(item.value(QLatin1String("content_version")).toInt(), 1); // contents untouched
        // The call named no destination, so the item must stay in its folder.
        QCOMPARE(item.value(QLatin1String("parent_id")).toString(), idOf(projects));

        const Reply stale = move(params({{"item_id", idOf(brief)}, {"base_version", 1}, {"name", "Other.txt"}}));
        QCOMPARE(stale.status, 409);
        QCOMPARE(stale.error(), QStringLiteral("version_conflict"));
        // The conflict reply brings the current record, whose version 2 is what the client needs
        // for another try.
        QCOMPARE(stale.json().value(QLatin1String("current")).toObject().value(QLatin1String("version")).toInt(), 2);

        // A move to the top level is asked for with "to_root", not with a null "parent_id".
        const Reply root = move(params({{"item_id", idOf(brief)}, {"base_version", 2}, {"to_root", true}}));
        QVERIFY(root.json().value(QLatin1String("item")).toObject().value(QLatin1String("parent_id")).isNull());
        const Reply back = move(params({{"item_id", idOf(brief)}, {"base_version", 3}, {"parent_id", idOf(invoices)}}));
        QCOMPARE(back.json().value(QLatin1String("item")).toObject().value(QLatin1String("parent_id")).toString(), idOf(invoices));
        // Only the case of its own name changes: not a clash with itself.
        QCOMPARE(move(params({{"item_id", idOf(brief)}, {"base_version", 4}, {"name", "BRIEF V2.TXT"}})).status, 200);

        // Website lies inside Projects, so this move would cut both off from the root. The next
        // line is the shortest such loop, a folder moved into itself.
        QCOMPARE(move(params({{"item_id", idOf(projects)}, {"base_version", 1}, {"parent_id", idOf(website)}})).error(), QStringLiteral("cycle"));
        QCOMPARE(move(params({{"item_id", idOf(projects)}, {"base_version", 1}, {"parent_id", idOf(projects)}})).error(), QStringLiteral("cycle"));
        QCOMPARE(move(params({{"item_id", idOf(website)}, {"base_version", 1}, {"parent_id", "gone"}})).error(), QStringLiteral("parent_missing"));
        // Renames and moves in one call. The name is checked where the item would end up: Website
        // has no such neighbour inside Projects, but at the top level "invoices" clashes with
        // Invoices, as case is ignored.
        QCOMPARE(move(params({{"item_id", idOf(website)}, {"base_version", 1}, {"name", "invoices"}, {"to_root", true}})).error(),
                 QStringLiteral("name_conflict"));
        QCOMPARE(move(params({{"item_id", "nope"}, {"base_version", 1}, {"name", "x"}})).error(), QStringLiteral("not_found"));
        // The version has to be a JSON number; the string "1" is not converted.
        QCOMPARE(move(params({{"item_id", idOf(website)}, {"base_version", "1"}, {"name", "x"}})).error(), QStringLiteral("base_version_invalid"));
        // Neither a new name nor a destination is given, so there is nothing to do, and that is
        // refused and not answered as a success.
        QCOMPARE(move(params({{"item_id", idOf(website)}, {"base_version", 1}})).error(), QStringLiteral("arguments_invalid"));
    }

    void membersChangeOnlyTheirOwnFiles()
    {
        // In Harbor Research the demo user is a member; everything there was made by a colleague.
        const QString harbor = m_h->orgId(QStringLiteral("Harbor Research"));
        const QJsonObject shared = m_h->child(m_token, harbor, QString(), QStringLiteral("Shared"));
        const QJsonObject notes = m_h->child(m_token, harbor, idOf(shared), QStringLiteral("notes.md"));
        QCOMPARE(notes.value(QLatin1String("can_change")).toBool(), false);
        QCOMPARE(shared.value(QLatin1String("can_change")).toBool(), true); // members add into folders
        const Reply rename = m_h->sync(m_token, QStringLiteral("rename_move"), harbor,
                                       params({{"item_id", idOf(notes)}, {"base_version", 1}, {"name", "mine.md"}}));
        QCOMPARE(rename.status, 403);
        QCOMPARE(rename.error(), QStringLiteral("not_allowed"));
        // Adding into a colleague's folder is allowed, and the new folder belongs to the member,
        // which is why the rename that follows succeeds.
        const QString mine = itemId(m_h->sync(m_token, QStringLiteral("create_folder"), harbor, params({{"name", "Mine"}, {"parent_id", idOf(shared)}})));
        QVERIFY(!mine.isEmpty());
        QCOMPARE(m_h->sync(m_token, QStringLiteral("rename_move"), harbor, params({{"item_id", mine}, {"base_version", 1}, {"name", "Still mine"}})).status, 200);
        // "can_change" was true for this folder, yet deleting it is refused: for a member the flag
        // on a colleague's folder covers adding to it and not removing it.
        const Reply del = m_h->sync(m_token, QStringLiteral("delete"), harbor, params({{"item_id", idOf(shared)}, {"base_version", 1}}));
        QCOMPARE(del.status, 403);
        QCOMPARE(del.error(), QStringLiteral("not_allowed"));
    }

    void deleteRules()
    {
        const QJsonObject projects = m_h->child(m_token, m_org, QString(), QStringLiteral("Projects"));
        // Deletes as DEVICE-A unless told otherwise. "seen_seq" tells the server up to which
        // change this client has seen the folder's contents.
        auto del = [&](const QString &id, qint64 base, const QByteArray &device = "DEVICE-A", QJsonValue seen = QJsonValue()) {
            QJsonObject p = params({{"item_id", id}, {"base_version", base}});
            if (!seen.isUndefined())
                p.insert(QStringLiteral("seen_seq"), seen);
            return m_h->sync(m_token, QStringLiteral("delete"), m_org, p, device);
        };
        const QString cursor = m_h->sync(m_token, QStringLiteral("cursor"), m_org).json().value(QLatin1String("cursor")).toString();
        // The sequence number before any change in this test, so both changes made to the children
        // below lie after it.
        const qint64 seen = cursor.section(QLatin1Char(':'), -1).toLongLong();

        // The folder is at version 1. A base version that is too high is refused like one that is
        // too low, since the two must be equal.
        const Reply stale = del(idOf(projects), 7);
        QCOMPARE(stale.status, 409);
        QCOMPARE(stale.error(), QStringLiteral("version_conflict"));
        QCOMPARE(idOf(stale.json().value(QLatin1String("current")).toObject()), idOf(projects));

        // This device's own child deletion does not count against its folder delete...
        const QJsonObject brief = m_h->child(m_token, m_org, idOf(projects), QStringLiteral("Brief.txt"));
        QCOMPARE(del(idOf(brief), 1, "DEVICE-A").status, 200);
        // ...another device's change does.
        const QJsonObject website = m_h->child(m_token, m_org, idOf(projects), QStringLiteral("Website"));
        // The control call plays the other device: it renames Website to Site under DEVICE-B.
        m_h->control(QStringLiteral("update_item"), params({{"item_id", idOf(website)}, {"name", "Site"}, {"device_id", "DEVICE-B"}}));
        // The folder's own version still matches, so the base version would let this pass. The
        // refusal comes from the change inside the folder that this client had not seen.
        const Reply changed = del(idOf(projects), 1, "DEVICE-A", seen);
        QCOMPARE(changed.status, 409);
        QCOMPARE(changed.error(), QStringLiteral("folder_changed"));
        const qint64 now = m_h->sync(m_token, QStringLiteral("cursor"), m_org).json().value(QLatin1String("cursor")).toString()
                               .section(QLatin1Char(':'), -1).toLongLong();
        // With a sequence number that includes the other device's rename, the same delete goes
        // through. The base version is still 1, which shows that changes to children leave the
        // folder's version alone.
        QCOMPARE(del(idOf(projects), 1, "DEVICE-A", now).status, 200);

        // Soft and recursive: the descendants are tombstones with bumped versions.
        const QJsonArray all = m_h->control(QStringLiteral("items"), params({{"organization_id", m_org}})).value(QLatin1String("items")).toArray();
        int deleted = 0;
        // The comparison gives true or false, which adds 1 or 0 to the count.
        for (const QJsonValue &v : all)
            deleted += v.toObject().value(QLatin1String("status")).toString() == QLatin1String("deleted");
        QCOMPARE(deleted, 4); // Projects, Brief.txt, Site, logo.svg
        // A second delete is "not_found" and not a version conflict: for deleting, a tombstone
        // counts as gone.
        const Reply again = del(idOf(projects), 2);
        QCOMPARE(again.status, 404);
        QCOMPARE(again.error(), QStringLiteral("not_found"));
    }

    void deleteRefusalsForLargeOrOthersFolders()
    {
        const QString big = itemId(m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", "Big"}})));
        // Six children against the limit of 5 set in init(). The caller created all of them, so
        // the refusal is about the size alone.
        for (int i = 0; i < 6; ++i)
            m_h->sync(m_token, QStringLiteral("create_folder"), m_org, params({{"name", QStringLiteral("c%1").arg(i)}, {"parent_id", big}}));
        const Reply large = m_h->sync(m_token, QStringLiteral("delete"), m_org, params({{"item_id", big}, {"base_version", 1}}));
        QCOMPARE(large.status, 403);
        QCOMPARE(large.error(), QStringLiteral("folder_too_large"));

        // A member's own folder holding a colleague's file.
        const QByteArray colleague = m_h->signIn(QStringLiteral("colleague@vantrel.test"));
        const QString theirs = itemId(m_h->sync(colleague, QStringLiteral("create_folder"), m_org, params({{"name", "Theirs"}})));
        // The control call can name another user as the creator, so the file ends up in the
        // colleague's folder while belonging to someone else.
        m_h->control(QStringLiteral("create_item"), params({{"organization_id", m_org}, {"parent_id", theirs}, {"name", "boss.txt"},
                                                           {"content_base64", "aGk="}, {"created_by_email", "demo@vantrel.test"}}));
        // The colleague made the folder and could delete it empty, but doing so here would take
        // another person's file along.
        const Reply others = m_h->sync(colleague, QStringLiteral("delete"), m_org, params({{"item_id", theirs}, {"base_version", 1}}));
        QCOMPARE(others.status, 403);
        QCOMPARE(others.error(), QStringLiteral("not_empty_others"));
        const QByteArray viewer = m_h->signIn(QStringLiteral("viewer@vantrel.test"));
        // A viewer gets "read_only" for the very same folder: the role is refused before its
        // contents come into it.
        QCOMPARE(m_h->sync(viewer, QStringLiteral("delete"), m_org, params({{"item_id", theirs}, {"base_version", 1}})).error(),
                 QStringLiteral("read_only"));
    }

    void whoamiByRole_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("org");
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("canWrite");
        QTest::addColumn<bool>("canManage");
        // The first two rows use one account, which is owner in one organization and member in the
        // other, so the role has to come from the pair and not from the user alone.
        QTest::newRow("owner") << "demo@vantrel.test" << "Northwind Studio" << "owner" << true << true;
        QTest::newRow("member") << "demo@vantrel.test" << "Harbor Research" << "member" << true << false;
        QTest::newRow("viewer") << "viewer@vantrel.test" << "Northwind Studio" << "viewer" << false << false;
    }
    void whoamiByRole()
    {
        QFETCH(QString, email);
        QFETCH(QString, org);
        QFETCH(QString, role);
        QFETCH(bool, canWrite);
        QFETCH(bool, canManage);
        const QString id = m_h->orgId(org);
        // Signs in anew with the row's account; m_token from init() belongs to the default user
        // and would give the wrong role for the viewer.
        const QJsonObject r = m_h->sync(m_h->signIn(email), QStringLiteral("whoami"), id).json();
        QCOMPARE(r.value(QLatin1String("organization_id")).toString(), id);
        QCOMPARE(r.value(QLatin1String("role")).toString(), role);
        QCOMPARE(r.value(QLatin1String("can_write")).toBool(), canWrite);
        QCOMPARE(r.value(QLatin1String("can_manage")).toBool(), canManage);
        QCOMPARE(r.value(QLatin1String("status")).toString(), QStringLiteral("active"));
    }

private:
    // Declared before the harness, so that even without cleanup() the members are destroyed in the
    // right order, harness first and clock last.
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<BackendHarness> m_h;
    // Token of the default user, who is the owner in m_org. Tests that need another role sign in
    // separately and leave this one alone.
    QByteArray m_token;
    QString m_org;
};

VT_TEST_MAIN(TstDevBackendSync)
#include "tst_devbackend_sync.moc"

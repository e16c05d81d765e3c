/*
 * Checks which parameters the sync actions send and how they read the replies, against a stub
 * server that hands out queued answers in order. Answers must be queued before the call that takes
 * them, because run() drives a call to its end before the next one starts. Requests are then
 * looked up by arrival order, so a test that loops over cases clears the stub first to make index
 * 0 the current case. The whoami cache is shared by all API objects and outlives them, so init()
 * empties it.
 */
#include "tests/support/FakeClock.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"
#include "sync/SyncAPI.h"
#include "sync/SyncErrorReporter.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"
#include "sync/Whoami.h"

#include <QJsonArray>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// Carries enough fields for the client to decode it. An object with nothing but an id does not
// decode, which several tests use for a broken item.
QJsonObject item(const char *id, qint64 version = 1)
{
    return QJsonObject{{"id", id},     {"kind", "file"},    {"name", QString::fromLatin1(id) + ".txt"},
                       {"version", version}, {"size_bytes", 10}, {"tier", "ready"}, {"status", "live"}};
}

StubResponse ok(const QJsonObject &reply) { return StubResponse::json(200, reply); }
StubResponse fail(int status, const char *code) { return StubResponse::json(status, QJsonObject{{"error", code}}); }

// Builds the complete expected body, so that comparing it with sent() also catches extra keys. The
// organization is fixed, so it does not fit a call made through api("org-2").
QJsonObject withEnvelope(QJsonObject params, const char *action)
{
    params.insert("action", action);
    params.insert("organization_id", "org-1");
    return params;
}

} // namespace

class TestSyncActions : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    FakeClock m_clock;
    FixedRandom m_random{0.5};
    std::unique_ptr<TempContainer> m_container;

    // Each call makes a new API with its own session source. What carries over from one call to
    // the next, such as a cached whoami reply, must therefore live elsewhere.
    SyncAPI api(const QString &org = QStringLiteral("org-1"))
    {
        return testAPI(std::make_shared<SessionSource>(), org);
    }

    template<typename T>
    std::shared_ptr<Outcome<T>> run(QCoro::Task<T> task)
    {
        auto out = runToEnd(std::move(task), m_clock);
        // QVERIFY returns without a value, which run() itself cannot do. Inside the lambda it
        // records the failure and leaves only the lambda, so run() still returns the outcome.
        [&] { QVERIFY(out->done); }();
        return out;
    }

    // The index counts requests since the stub was last cleared. It must be below requestCount(),
    // because at() does not accept an index out of range.
    QJsonObject sent(int i) const { return m_stub->requests().at(i).json().toObject(); }
    QString sentPath(int i) const { return m_stub->requests().at(i).path; }

    // Copies the error out of the exception pointer. No error and an exception of another type
    // both give nullopt, so a test checks that first. The kind of SyncAPIError is not checked
    // here; the tests compare status and code.
    static std::optional<SyncAPIError> serverError(const std::exception_ptr &e)
    {
        try {
            if (e)
                std::rethrow_exception(e);
        } catch (const SyncAPIError &err) {
            return err;
        } catch (...) {
        }
        return std::nullopt;
    }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        // The stub has to exist first because its URL goes into the variable, and the variable has
        // to be set before a test sends its first request.
        qputenv("VANTREL_API_BASE_URL", m_stub->url().toString().toUtf8());
        m_clock.install();
        RandomSource::setShared(&m_random);
    }
    // Takes back the address of m_random before this object, which owns it, is destroyed.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    void init()
    {
        m_container = std::make_unique<TempContainer>();
        m_stub->clear();
        m_clock.clearRequestedDelays();
        // A whoami reply left by one test would answer the next test's call without a request, and
        // that test's queued answer would go to a later call.
        WhoamiCache::shared().clearForTesting();
    }
    void cleanup() { m_container.reset(); }

    void listFolderSendsItsParametersAndReadsByType()
    {
        const QJsonObject token{{"name_key", "b"}, {"id", "i2"}};
        // Of the four entries only item("a") decodes. The null, the number and the object without
        // the other fields are skipped, and they do not fail the listing.
        m_stub->enqueue(ok({{"items", QJsonArray{item("a"), QJsonValue(), 3, QJsonObject{{"id", "x"}}}},
                            {"next", token},
                            {"cursor", "7:42"}}));
        m_stub->enqueue(ok({{"next", QJsonObject{{"name_key", "b"}, {"id", 5}}}, {"cursor", 9}}));
        auto top = run(api().listFolder(std::nullopt));
        auto inside = run(api().listFolder(QStringLiteral("f1"), token));

        // The top folder is sent as an explicit null parent_id, not by leaving the key out.
        // "after" is absent unless the caller passes a token.
        QCOMPARE(sent(0), withEnvelope({{"limit", 500}, {"parent_id", QJsonValue()}}, "list_folder"));
        QCOMPARE(sent(1), withEnvelope({{"limit", 500}, {"parent_id", "f1"}, {"after", token}}, "list_folder"));
        QCOMPARE(sentPath(0), QStringLiteral("/functions/v1/org-files-sync-v1"));

        QCOMPARE(top->value->items.size(), 1);
        QCOMPARE(top->value->items.at(0).id, QStringLiteral("a"));
        QCOMPARE(top->value->next, std::optional<QJsonObject>(token));
        QCOMPARE(top->value->cursor, QStringLiteral("7:42"));
        // A token holding a number is no token; a cursor that is no text falls back.
        QVERIFY(!inside->value->next);
        QVERIFY(inside->value->items.isEmpty());
        QCOMPARE(inside->value->cursor, QStringLiteral("0:0"));
    }

    void listItemsNeedsACursor()
    {
        m_stub->enqueue(ok({{"items", QJsonArray{item("a")}}, {"cursor", "1:2"}, {"next", "a"}}));
        m_stub->enqueue(ok({{"items", QJsonArray{item("b")}}, {"cursor", "1:2"}, {"next", 4}}));
        m_stub->enqueue(ok({{"items", QJsonArray{item("c")}}}));
        auto first = run(api().listItems());
        auto second = run(api().listItems(QStringLiteral("a")));
        auto broken = run(api().listItems());

        // The first page has no "after" key at all. The second call passes the text that the first
        // reply gave as "next".
        QCOMPARE(sent(0), withEnvelope({{"limit", 1000}}, "list_items"));
        QCOMPARE(sent(1), withEnvelope({{"limit", 1000}, {"after", "a"}}, "list_items"));
        QCOMPARE(first->value->cursor, QStringLiteral("1:2"));
        QCOMPARE(first->value->next, std::optional<QString>(QStringLiteral("a")));
        QCOMPARE(first->value->items.size(), 1);
        // A "next" that is no text reads as no next page, so paging ends there and the items
        // already received are kept.
        QVERIFY(!second->value->next);
        const auto err = serverError(broken->error);
        QVERIFY(err);
        // Unlike listFolder(), which falls back to "0:0", this listing fails without a cursor,
        // even though the server answered 200 with a good item.
        QCOMPARE(err->status(), 500);
        QCOMPARE(err->code(), QStringLiteral("bad_response"));
        // Made after a successful answer: not recorded.
        QVERIFY(SyncErrorReporter::load().queue.isEmpty());
    }

    void listChangesDefaultsAndNeverLoopsWithoutACursor()
    {
        struct Case {
            const char *name;
            QJsonObject reply;
            QString cursor;
            bool hasMore;
        };
        // has_more counts only as a real true and only together with a text cursor. With
        // {has_more: true} alone the cursor stays "1:5", so a caller that trusted has_more would
        // ask for the same page for ever; it is told false instead.
        const std::vector<Case> cases = {
            {"cursor and more", {{"cursor", "1:9"}, {"has_more", true}}, "1:9", true},
            {"cursor, no has_more", {{"cursor", "1:9"}}, "1:9", false},
            {"has_more of another type", {{"cursor", "1:9"}, {"has_more", "true"}}, "1:9", false},
            {"nothing", {}, "1:5", false},
            {"more but no cursor", {{"has_more", true}}, "1:5", false},
            {"more and a cursor that is no text", {{"has_more", true}, {"cursor", 12}}, "1:5", false},
        };
        for (const Case &c : cases) {
            // Makes sent(0) the request of this case and drops whatever an earlier case left in
            // the queue.
            m_stub->clear();
            m_stub->enqueue(ok(c.reply));
            auto out = run(api().listChanges(QStringLiteral("1:5")));
            QVERIFY2(out->value, c.name);
            QCOMPARE(sent(0), withEnvelope({{"cursor", "1:5"}, {"limit", 500}}, "list_changes"));
            QVERIFY2(out->value->cursor == c.cursor, c.name);
            QVERIFY2(out->value->hasMore == c.hasMore, c.name);
        }
    }

    void getItemNeedsAnItem()
    {
        m_stub->enqueue(ok({{"item", item("a", 3)}}));
        m_stub->enqueue(ok({{"item", QJsonValue()}}));
        // The object has an id but does not decode, and it is treated just like the null before
        // it.
        m_stub->enqueue(ok({{"item", QJsonObject{{"id", "a"}}}}));
        auto good = run(api().getItem("a"));
        auto none = run(api().getItem("a"));
        auto bad = run(api().getItem("a"));
        QCOMPARE(sent(0), withEnvelope({{"item_id", "a"}}, "get_item"));
        QCOMPARE(good->value->version, 3);
        for (const auto &out : {none, bad}) {
            const auto err = serverError(out->error);
            QVERIFY(err);
            // The server answered 200 both times. The 404 is made by the client, so a caller
            // handles a missing and an unreadable item in the same way.
            QCOMPARE(err->status(), 404);
            QCOMPARE(err->code(), QStringLiteral("not_found"));
        }
    }

    void currentCursorFallsBackToTheTopFolder()
    {
        // Its own answer.
        m_stub->enqueue(ok({{"cursor", "3:1"}}));
        auto direct = run(api().currentCursor());
        QCOMPARE(*direct->value, QStringLiteral("3:1"));
        QCOMPARE(m_stub->requestCount(), 1);
        // The call has no parameters of its own; action and organization are the whole body.
        QCOMPARE(sent(0), withEnvelope({}, "cursor"));

        // No cursor in the answer, or a server without the action.
        for (const StubResponse &first : {ok({{"cursor", 5}}), fail(400, "unknown_action"), fail(400, "whatever")}) {
            // All three first answers lead to the fallback. For a 400 the code does not matter:
            // "whatever" is handled like "unknown_action".
            m_stub->clear();
            m_stub->enqueue(first);
            m_stub->enqueue(ok({{"cursor", "4:4"}}));
            auto out = run(api().currentCursor());
            QVERIFY(!out->error);
            QCOMPARE(*out->value, QStringLiteral("4:4"));
            QCOMPARE(m_stub->requestCount(), 2);
            // The fallback is an ordinary listing of the top folder, from which only the cursor
            // "4:4" is used.
            QCOMPARE(sent(1), withEnvelope({{"limit", 500}, {"parent_id", QJsonValue()}}, "list_folder"));
        }

        // Any other failure is thrown, after the envelope's own retries.
        m_stub->clear();
        // A 500 is repeated by the request itself, up to five sends, so five answers are needed
        // for the failure to come through.
        for (int i = 0; i < 5; ++i)
            m_stub->enqueue(fail(500, "busy"));
        auto failed = run(api().currentCursor());
        const auto err = serverError(failed->error);
        QVERIFY(err);
        QCOMPARE(err->status(), 500);
        // Exactly five requests also show that no folder listing followed: a 500 does not lead to
        // the fallback.
        QCOMPARE(m_stub->requestCount(), 5);
    }

    void downloadLinkNeedsAUsableURL()
    {
        const QString base = m_stub->url().toString();
        struct Case {
            const char *name;
            QJsonObject reply;
            bool ok;
            bool hasItem;
        };
        // A broken item costs only the item, and the link is still returned. A missing or unusable
        // URL fails the whole reply, even when the item is good.
        const std::vector<Case> cases = {
            {"https with item", {{"url", "https://storage.test/o/1?sig=a"}, {"item", item("a")}}, true, true},
            {"api scheme, no item", {{"url", base + "storage/v1/object/x"}}, true, false},
            {"item undecodable", {{"url", "https://storage.test/o/1"}, {"item", 4}}, true, false},
            {"missing", {{"item", item("a")}}, false, false},
            {"not a text", {{"url", 17}}, false, false},
            {"not a URL", {{"url", "https://exa mple.test/%zz"}}, false, false},
            {"local file", {{"url", "file:///etc/passwd"}}, false, false},
            {"resource", {{"url", "qrc:/x"}}, false, false},
        };
        for (const Case &c : cases) {
            m_stub->clear();
            m_stub->enqueue(ok(c.reply));
            auto out = run(api().downloadLink("a"));
            QCOMPARE(sent(0), withEnvelope({{"item_id", "a"}}, "download_url"));
            if (c.ok) {
                QVERIFY2(out->value, c.name);
                // The link must keep the server's text unchanged, query included, because a
                // signature would not survive a rewritten URL.
                QVERIFY2(out->value->url == c.reply.value("url").toString(), c.name);
                QVERIFY2(out->value->item.has_value() == c.hasItem, c.name);
            } else {
                const auto err = serverError(out->error);
                // The order matters: err is tested before it is read, so a case that wrongly
                // succeeds fails with its name instead of reading an empty optional.
                QVERIFY2(err && err->status() == 500 && err->code() == "bad_response", c.name);
            }
        }
    }

    void writesSendTheirParametersAndDeviceName()
    {
        struct Case {
            const char *name;
            // The operation takes the API as an argument, so the table can be built first and each
            // case runs on an API of its own.
            std::function<QCoro::Task<WriteResult>(const SyncAPI &)> op;
            QJsonObject params;
            const char *action;
        };
        // Writes get "Test Mac" as device_name when their parameters hold none. The last case
        // brings its own name, which must not be replaced.
        const std::vector<Case> cases = {
            {"folder at the top", [](const SyncAPI &a) { return a.createFolder(std::nullopt, "New"); },
             {{"parent_id", QJsonValue()}, {"name", "New"}, {"device_name", "Test Mac"}}, "create_folder"},
            {"folder inside", [](const SyncAPI &a) { return a.createFolder(QStringLiteral("f1"), "New"); },
             {{"parent_id", "f1"}, {"name", "New"}, {"device_name", "Test Mac"}}, "create_folder"},
            {"nothing changes", [](const SyncAPI &a) { return a.renameMove("i1", 4, std::nullopt); },
             {{"item_id", "i1"}, {"base_version", 4}, {"device_name", "Test Mac"}}, "rename_move"},
            {"rename to the top",
             [](const SyncAPI &a) {
                 // The last argument has three states. Left out, the parent stays as it is and
                 // nothing is sent; an empty optional moves the item to the top and is sent as
                 // to_root; a set one is sent as parent_id.
                 return a.renameMove("i1", 4, QStringLiteral("b.txt"), std::optional<QString>());
             },
             {{"item_id", "i1"}, {"base_version", 4}, {"name", "b.txt"}, {"to_root", true}, {"device_name", "Test Mac"}},
             "rename_move"},
            {"move into a folder",
             [](const SyncAPI &a) {
                 // The outer optional is spelled out so that it is plain which level holds the
                 // folder id.
                 return a.renameMove("i1", 4, std::nullopt, std::optional<QString>(QStringLiteral("f2")));
             },
             {{"item_id", "i1"}, {"base_version", 4}, {"parent_id", "f2"}, {"device_name", "Test Mac"}}, "rename_move"},
            {"own device name kept",
             [](const SyncAPI &a) { return a.write("finish_upload", {{"upload_id", "u"}, {"device_name", "Other"}}); },
             {{"upload_id", "u"}, {"device_name", "Other"}}, "finish_upload"},
        };
        for (const Case &c : cases) {
            m_stub->clear();
            m_stub->enqueue(ok({{"item", item("i1", 5)}}));
            auto out = run(c.op(api()));
            QVERIFY2(out->value, c.name);
            QVERIFY2(sent(0) == withEnvelope(c.params, c.action), c.name);
            QCOMPARE(out->value->item.version, 5);
            // The reply holds only the item, so a missing "conflict" reads as false and a missing
            // "current" as no item.
            QVERIFY(!out->value->conflict);
            QVERIFY(!out->value->current);
        }
    }

    void writeRepliesAreReadByType()
    {
        m_stub->enqueue(ok({{"item", item("i1")}, {"conflict", true}, {"current", item("i1", 9)}}));
        // The text "true" is not a boolean and "x" is not an item, so both count as absent and the
        // write still succeeds.
        m_stub->enqueue(ok({{"item", item("i1")}, {"conflict", "true"}, {"current", "x"}}));
        // Without the item the write fails, although "conflict" and "current" are both well
        // formed.
        m_stub->enqueue(ok({{"conflict", true}, {"current", item("i1", 9)}}));
        auto conflict = run(api().createFolder(std::nullopt, "x"));
        auto wrongTypes = run(api().createFolder(std::nullopt, "x"));
        auto noItem = run(api().createFolder(std::nullopt, "x"));
        QVERIFY(conflict->value->conflict);
        QCOMPARE(conflict->value->current->version, 9);
        QVERIFY(!wrongTypes->value->conflict);
        QVERIFY(!wrongTypes->value->current);
        const auto err = serverError(noItem->error);
        QVERIFY(err);
        QCOMPARE(err->status(), 500);
        QCOMPARE(err->code(), QStringLiteral("bad_response"));
        QVERIFY(SyncErrorReporter::load().queue.isEmpty());
    }

    void deleteSendsNoDeviceName()
    {
        m_stub->enqueue(ok({}));
        // The content of a successful reply is ignored, so an unknown key is as good as an empty
        // object.
        m_stub->enqueue(ok({{"anything", 1}}));
        auto plain = run(api().deleteItem("i1", 3));
        auto folder = run(api().deleteItem("f1", 8, 120));
        QVERIFY(!plain->error && !folder->error);
        QCOMPARE(sent(0), withEnvelope({{"item_id", "i1"}, {"base_version", 3}}, "delete"));
        // seen_seq is sent only when the caller passes it; the plain delete above has no such key.
        QCOMPARE(sent(1), withEnvelope({{"item_id", "f1"}, {"base_version", 8}, {"seen_seq", 120}}, "delete"));
    }

    void restoreQuotesThenRestores()
    {
        // Nothing to restore: no second call.
        m_stub->enqueue(ok({{"quote", QJsonObject{{"item_count", 0}}}}));
        // A quote of 0 items ends the restore at once with the result 0, so the confirming call is
        // never made.
        auto nothing = run(api().restoreFromArchive(QStringLiteral("f1"), {}));
        QCOMPARE(*nothing->value, 0);
        QCOMPARE(m_stub->requestCount(), 1);
        QCOMPARE(sentPath(0), QStringLiteral("/functions/v1/org-files-tier-v1"));
        // The folder id is sent alone: an empty list of items is left out, just as folder_id is
        // left out of the calls by item below.
        QCOMPARE(sent(0), withEnvelope({{"folder_id", "f1"}}, "restore_quote"));

        struct Case {
            const char *name;
            QJsonObject quote;
            QJsonObject reply;
            qint64 requested;
        };
        // Only a numeric item_count of 0 stops the restore, so a missing quote or the text "0"
        // still goes on to the second call. "requested" must be a whole number that is not
        // negative and fits the result type; anything else, such as 2.5 or 1e300, reads as 0.
        const std::vector<Case> cases = {
            {"count and requested", {{"quote", QJsonObject{{"item_count", 2}}}}, {{"requested", 2}}, 2},
            {"no quote", {}, {{"requested", 3}}, 3},
            {"count of another type", {{"quote", QJsonObject{{"item_count", "0"}}}}, {{"requested", 1}}, 1},
            {"requested missing", {{"quote", QJsonObject{{"item_count", 1}}}}, {}, 0},
            {"requested a text", {}, {{"requested", "4"}}, 0},
            {"requested a fraction", {}, {{"requested", 2.5}}, 0},
            {"requested negative", {}, {{"requested", -3}}, 0},
            {"requested out of range", {}, {{"requested", 1e300}}, 0},
        };
        for (const Case &c : cases) {
            m_stub->clear();
            m_stub->enqueue(ok(c.quote));
            m_stub->enqueue(ok(c.reply));
            auto out = run(api().restoreFromArchive(std::nullopt, {"a", "b"}));
            QVERIFY2(out->value, c.name);
            QVERIFY2(*out->value == c.requested, c.name);
            QCOMPARE(m_stub->requestCount(), 2);
            QCOMPARE(sent(0), withEnvelope({{"item_ids", QJsonArray{"a", "b"}}}, "restore_quote"));
            // The second call repeats the ids of the quote and adds "confirmed", so what is
            // restored is what was quoted.
            QCOMPARE(sent(1), withEnvelope({{"item_ids", QJsonArray{"a", "b"}}, {"confirmed", true}}, "restore"));
            QCOMPARE(sentPath(1), QStringLiteral("/functions/v1/org-files-tier-v1"));
        }
    }

    void restoreRefusalsKeepOrRenameTheirCode()
    {
        struct Case {
            StubResponse quote;
            StubResponse restore;
            int status;
            QString code;
        };
        // The code is renamed only for a 403 "not_allowed" from the restore call itself. Another
        // code, another status, or the same refusal of the quote keeps the server's code.
        const std::vector<Case> cases = {
            {ok({}), fail(403, "not_allowed"), 403, "restore_not_allowed"},
            {ok({}), fail(403, "forbidden"), 403, "forbidden"},
            {ok({}), fail(400, "not_allowed"), 400, "not_allowed"},
            {fail(403, "not_allowed"), ok({}), 403, "not_allowed"},
        };
        for (const Case &c : cases) {
            // When the quote is refused, the second answer stays in the queue; clearing here keeps
            // it from reaching the next case.
            m_stub->clear();
            m_stub->enqueue(c.quote);
            m_stub->enqueue(c.restore);
            auto out = run(api().restoreFromArchive(QStringLiteral("f1"), {}));
            const auto err = serverError(out->error);
            QVERIFY(err);
            QCOMPARE(err->status(), c.status);
            QCOMPARE(err->code(), c.code);
        }
    }

    void whoamiReadsTheReplyByType()
    {
        struct Case {
            const char *name;
            QJsonObject reply;
            Whoami expected;
        };
        // The expected values are organization, status, the manage flag and the write flag. A
        // boolean can_write decides the last one. Without it any role but "viewer" may write, so
        // {role: "member", can_write: "no"} gives true, because the text "no" is ignored.
        const std::vector<Case> cases = {
            {"viewer", {{"status", "active"}, {"role", "viewer"}}, {"org-1", "active", false, false}},
            {"can_write wins", {{"can_write", true}, {"role", "viewer"}, {"can_manage", true}}, {"org-1", "", true, true}},
            {"neither", {}, {"org-1", "", false, true}},
            {"role of another type", {{"role", 3}}, {"org-1", "", false, true}},
            {"member", {{"role", "member"}, {"can_write", "no"}}, {"org-1", "", false, true}},
            {"can_write false", {{"can_write", false}}, {"org-1", "", false, false}},
            {"reply names another organization", {{"organization_id", "org-9"}, {"status", 1}},
             {"org-9", "", false, true}},
        };
        for (const Case &c : cases) {
            // The cache is emptied along with the stub, or the entry of the previous case would
            // answer and no request would be sent.
            WhoamiCache::shared().clearForTesting();
            m_stub->clear();
            m_stub->enqueue(ok(c.reply));
            auto out = run(api().whoami());
            QVERIFY2(out->value, c.name);
            QVERIFY2(*out->value == c.expected, c.name);
            QCOMPARE(sent(0), withEnvelope({}, "whoami"));
            // Kept under the caller's organization.
            QVERIFY2(WhoamiCache::shared().cached("org-1") == c.expected, c.name);
        }
    }

    void whoamiIsCachedFor600SecondsPerOrganization()
    {
        m_stub->enqueue(ok({{"status", "active"}}));
        auto first = run(api().whoami());
        QCOMPARE(m_stub->requestCount(), 1);

        // At 599 seconds the entry is still fresh. No answer is queued for this call, and the
        // request count must stay at 1.
        m_clock.advance(599s);
        auto cached = run(api().whoami());
        QCOMPARE(m_stub->requestCount(), 1);
        QCOMPARE(cached->value->status, QStringLiteral("active"));

        // Another organization has its own entry.
        m_stub->enqueue(ok({{"status", "unpaid"}}));
        auto other = run(api("org-2").whoami());
        QCOMPARE(m_stub->requestCount(), 2);
        QCOMPARE(other->value->status, QStringLiteral("unpaid"));

        // 599 + 1 = 600 seconds: the limit itself already counts as expired, so this call goes to
        // the server.
        m_clock.advance(1s);
        m_stub->enqueue(ok({{"status", "past_due"}}));
        auto renewed = run(api().whoami());
        QCOMPARE(m_stub->requestCount(), 3);
        QCOMPARE(renewed->value->status, QStringLiteral("past_due"));

        // An entry stored in what is now the future counts as fresh.
        m_clock.setNow(m_clock.now().addSecs(-3600));
        auto future = run(api().whoami());
        QCOMPARE(m_stub->requestCount(), 3);
        QCOMPARE(future->value->status, QStringLiteral("past_due"));
    }

    void failedWhoamiStoresNothing()
    {
        m_stub->enqueue(ok({{"status", "active"}}));
        run(api().whoami());
        // Brings the first entry to exactly its limit, so the next call has to ask the server and
        // meets the refusal.
        m_clock.advance(600s);
        m_stub->enqueue(fail(403, "not_member"));
        auto failed = run(api().whoami());
        const auto err = serverError(failed->error);
        QVERIFY(err);
        QCOMPARE(err->code(), QStringLiteral("not_member"));
        // The failure must not be stored, nor may it make the old entry valid again.
        QVERIFY(!WhoamiCache::shared().cached("org-1"));
        // The expired entry is still not used: the next call asks again.
        m_stub->enqueue(ok({{"status", "active"}, {"can_write", false}}));
        auto again = run(api().whoami());
        // The three requests are the first answer, the refusal, which was not retried, and this
        // new one.
        QCOMPARE(m_stub->requestCount(), 3);
        // The first reply had no can_write and would read as true, so false proves that the value
        // comes from the new reply.
        QVERIFY(!again->value->canWrite);
    }
};

VT_TEST_MAIN(TestSyncActions)
#include "tst_sync_actions.moc"

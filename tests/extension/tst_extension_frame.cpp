/*
 * Checks what the extension object answers by itself: item lookups, enumerators, thumbnails, the
 * translation of errors, ignored names and the message for archived items. Lookup tests script the
 * stub backend, call m_ext and watch an ItemAnswer that recordInto() fills from the completion
 * handler. The table-driven tests for errors, names and the archive call static functions and need
 * no server. init() builds a new extension on a new fixture for each test, and cleanup() takes
 * them down in the opposite order.
 */
#include "session/AppRequest.h"
#include "tests/extension/ExtensionTestSupport.h"
#include "extension/FileProviderEnumerator.h"
#include "extension/FileProviderExtension.h"
#include "sync/SyncAPIError.h"
#include "tests/support/TestMain.h"

#include <functional>

using namespace vt;
using namespace vt::test;
using fp::ErrorCode;
using fp::ItemIdentifier;

namespace {

const QString org = QStringLiteral("org-1");

// Counts the calls as well as keeping the last result, so a handler that runs twice is noticed.
struct ItemAnswer {
    int calls = 0;
    fp::ItemPtr item;
    fp::OptionalError error;
};

// The handler shares ownership of the answer. If a test fails and returns early, a late completion
// still writes to a live object.
fp::ItemHandler recordInto(std::shared_ptr<ItemAnswer> answer)
{
    return [answer](fp::ItemPtr item, fp::OptionalError error) {
        ++answer->calls;
        answer->item = std::move(item);
        answer->error = std::move(error);
    };
}

using ErrorFactory = std::function<std::exception_ptr()>;

// Throws nothing itself: it wraps a copy of the error in a factory that makes a new exception_ptr
// on each call. The type E is kept, so the code under test can catch the error by its real class.
template<typename E>
ErrorFactory raise(E e)
{
    return [e] { return std::make_exception_ptr(e); };
}

// The error hides the original exception, so its type is found by throwing it again. Any other
// type gives false, and so does a rethrowForeign() that returns.
bool isCancellation(const fp::Error &e)
{
    try {
        e.rethrowForeign();
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// QTest columns hold only types known to the meta-object system. The macro has to stand outside
// any namespace, hence the full name in the second one.
Q_DECLARE_METATYPE(ErrorFactory)
Q_DECLARE_METATYPE(vt::test::StubResponse)

class TestFrame : public QObject {
    Q_OBJECT

    FakeClock m_clock;
    // RandomSource holds a bare pointer to it from initTestCase() until cleanupTestCase().
    FixedRandom m_random{0};
    // One server for all tests, since its URL is put into the environment only once.
    std::unique_ptr<ScriptedBackend> m_backend;
    std::unique_ptr<ExtensionFixture> m_fx;
    // Declared after the fixture, so that it would also be destroyed before it if cleanup() did
    // not run.
    std::unique_ptr<FileProviderExtension> m_ext;

private slots:
    // URL, clock and random source have to be set before init() builds the first extension.
    void initTestCase()
    {
        m_backend = std::make_unique<ScriptedBackend>();
        qputenv("VANTREL_API_BASE_URL", m_backend->stub.url().toString().toUtf8());
        m_clock.install();
        RandomSource::setShared(&m_random);
    }
    // Takes the pointer out while m_random still exists.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    // Empties the scripts and the records of the test before, since the checks count requests from
    // zero, then builds the extension last, when the fixture is already there.
    void init()
    {
        m_fx = std::make_unique<ExtensionFixture>(m_clock);
        m_backend->actions.clear();
        m_backend->seen.clear();
        m_backend->stub.clear();
        m_clock.clearRequestedDelays();
        m_ext = std::make_unique<FileProviderExtension>(fp::Domain(org, QStringLiteral("Acme")));
    }
    // The extension goes first, so that it does not outlive the fixture it was built on.
    void cleanup()
    {
        m_ext.reset();
        m_fx.reset();
    }

    void constructionMakesNoCalls()
    {
        QCOMPARE(m_ext->api().organizationId, org);
        QCOMPARE(m_ext->api().deviceName, SyncAPI::localDeviceName());
        QCOMPARE(m_ext->domain().identifier(), org);
        // Lets work queued by the constructor run, so a request started that way would be counted
        // too.
        QCoreApplication::processEvents();
        QCOMPARE(m_backend->stub.requestCount(), 0);
    }

    // The three fixed containers are answered inside the call, without a task or a request. The
    // root has an item; trash and working set have none and give noSuchItem.
    void rootAndContainersAnswerAtOnce()
    {
        auto first = std::make_shared<ItemAnswer>();
        auto second = std::make_shared<ItemAnswer>();
        auto p1 = m_ext->item(ItemIdentifier::rootContainer(), {}, recordInto(first));
        auto p2 = m_ext->item(ItemIdentifier::rootContainer(), {}, recordInto(second));
        // Answered before the entry point returned.
        QCOMPARE(first->calls, 1);
        QCOMPARE(second->calls, 1);
        QVERIFY(first->item && !first->error);
        // Compares pointers: each lookup hands out the same shared root item.
        QCOMPARE(first->item.get(), second->item.get());
        QCOMPARE(first->item.get(), FileProviderItem::root().get());
        QCOMPARE(p1->totalUnitCount(), 0);
        // The progress object is new for each call, so cancelling one cannot touch another
        // caller's.
        QVERIFY(p1 != p2);

        for (const auto &id : {ItemIdentifier::trashContainer(), ItemIdentifier::workingSet()}) {
            auto answer = std::make_shared<ItemAnswer>();
            auto p = m_ext->item(id, {}, recordInto(answer));
            QCOMPARE(answer->calls, 1);
            QVERIFY(!answer->item);
            QVERIFY(answer->error && answer->error->is(ErrorCode::noSuchItem));
            QCOMPARE(p->totalUnitCount(), 0);
        }
        // Leaves a late request time to arrive before the count is checked.
        QTest::qWait(20);
        QCOMPARE(m_backend->stub.requestCount(), 0);
    }

    // Only a status of exactly "live" gives an item; "Live" is refused like "deleted". A null
    // record in a good reply ends the same way as a 404, in noSuchItem.
    void lookupLoadsLiveRecordsOnly_data()
    {
        QTest::addColumn<StubResponse>("reply");
        QTest::addColumn<bool>("found");
        QTest::newRow("live") << ok({{"item", record("a1", "A.txt")}}) << true;
        QTest::newRow("deleted") << ok({{"item", record("a1", "A.txt", "deleted")}}) << false;
        QTest::newRow("status in other letter case") << ok({{"item", record("a1", "A.txt", "Live")}}) << false;
        QTest::newRow("no record") << ok({{"item", QJsonValue()}}) << false;
        QTest::newRow("404") << failure(404, "not_found") << false;
    }
    void lookupLoadsLiveRecordsOnly()
    {
        QFETCH(StubResponse, reply);
        QFETCH(bool, found);
        m_backend->actions["get_item"] = [reply](const QJsonObject &) { return reply; };
        auto answer = std::make_shared<ItemAnswer>();
        auto progress = m_ext->item(ItemIdentifier("a1"), {}, recordInto(answer));
        // No event loop has run yet, so a call here would mean that the handler ran inside item().
        QCOMPARE(answer->calls, 0); // the task runs later
        QCOMPARE(progress->totalUnitCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, 30000);
        // Checked for each row, so the single unit is completed by a failed lookup as well.
        QCOMPARE(progress->completedUnitCount(), 1);
        // value(0) yields an empty body if nothing was sent, so the comparison fails in the normal
        // way where at(0) would abort the run.
        QCOMPARE(m_backend->bodies("get_item").value(0).value("item_id"), QJsonValue("a1"));
        if (found) {
            QVERIFY(!answer->error);
            QCOMPARE(answer->item->filename(), QStringLiteral("A.txt"));
        } else {
            QVERIFY(!answer->item);
            QVERIFY(answer->error && answer->error->is(ErrorCode::noSuchItem));
        }
    }

    void cancellingALookupStillCompletesOnce()
    {
        // A retried answer puts the task into a back-off wait, which the cancellation ends.
        m_backend->actions["get_item"] = [](const QJsonObject &) { return failure(503, "busy"); };
        auto answer = std::make_shared<ItemAnswer>();
        auto progress = m_ext->item(ItemIdentifier("a1"), {}, recordInto(answer));
        QTRY_COMPARE_WITH_TIMEOUT(m_backend->count("get_item"), 1, 30000);
        // One request alone could still be waiting for its reply. A recorded back-off shows that
        // the 503 was handled and the task is in its wait, which is the state to cancel.
        QTRY_VERIFY_WITH_TIMEOUT(!backoffDelays().empty(), 30000);
        progress->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, 30000);
        QVERIFY(!answer->item);
        // The cancellation reaches the caller as it is, not as a File Provider code.
        QVERIFY(answer->error && isCancellation(*answer->error));
        QCOMPARE(progress->completedUnitCount(), 1);
        // Gives a wait that had survived the cancellation time to run out. The counts of 1 then
        // show that there was no retry and no second answer.
        m_clock.advance(std::chrono::seconds(120));
        QTest::qWait(20);
        QCOMPARE(answer->calls, 1);
        QCOMPARE(m_backend->count("get_item"), 1);
    }

    // An enumerator is handed out for the trash too; that it has nothing to list is settled later,
    // by the enumerator. The cast is needed to reach container() and api(), and the organization
    // comes from the domain given to the extension.
    void enumeratorsForAnyContainer()
    {
        for (const auto &id : {ItemIdentifier::rootContainer(), ItemIdentifier::workingSet(),
                               ItemIdentifier::trashContainer(), ItemIdentifier("folder-9")}) {
            auto e = std::dynamic_pointer_cast<FileProviderEnumerator>(m_ext->enumerator(id, {}));
            QVERIFY(e);
            QCOMPARE(e->container(), id);
            QCOMPARE(e->api().organizationId, org);
        }
    }

    // Each id is answered with neither data nor error, in the order asked, and the overall
    // completion follows once. All of it happens inside the call, which is why the handlers can
    // write to locals by reference.
    void thumbnailsAreNeverMade()
    {
        QStringList perThumbnail;
        int completions = 0;
        const QList<ItemIdentifier> ids{ItemIdentifier("a"), ItemIdentifier("b"), ItemIdentifier("c")};
        auto progress = m_ext->fetchThumbnails(
            ids, QSize(64, 64),
            [&](const ItemIdentifier &id, std::optional<QByteArray> data, fp::OptionalError error) {
                // A failed check leaves only the lambda. The id is then not added, so the list
                // comparison below fails as well.
                QVERIFY(!data && !error);
                QCOMPARE(completions, 0);
                perThumbnail.append(id.rawValue());
            },
            [&](fp::OptionalError error) {
                QVERIFY(!error);
                ++completions;
            });
        QCOMPARE(perThumbnail, (QStringList{"a", "b", "c"}));
        QCOMPARE(completions, 1);
        QCOMPARE(progress->totalUnitCount(), 3);
        // All three units are done although no image was made, so a caller who waits on the
        // progress is not left hanging.
        QCOMPARE(progress->completedUnitCount(), 3);
    }

    // Status and code must both match for a special translation: 409 with name_conflict gives
    // -1001, but 400 with name_conflict or 409 with version_conflict gives -2005. Server errors
    // that end in -2005 also carry a readable message; the others carry no user info.
    void providerError_data()
    {
        QTest::addColumn<ErrorFactory>("input");
        QTest::addColumn<QString>("domain");
        // Written as numbers and not as ErrorCode names, so a changed enum value would fail here.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description"); // "-": no user info
        QTest::addColumn<int>("serverStatus");    // the server's answer the error carries; 0: none
        QTest::addColumn<QString>("serverCode");
        const QString fpDomain = QString::fromLatin1(fp::fileProviderErrorDomain);
        const auto server = [](int status, const char *code) { return raise(SyncAPIError::server(status, code)); };
        QTest::newRow("name conflict") << server(409, "name_conflict") << fpDomain << -1001 << "-" << 409 << "name_conflict";
        QTest::newRow("not found") << server(404, "not_found") << fpDomain << -1005 << "-" << 404 << "not_found";
        // A current item sent along with the error does not change the translation.
        QTest::newRow("not found with a current item")
            << raise(SyncAPIError::server(404, "not_found", RemoteItem{})) << fpDomain << -1005 << "-" << 404 << "not_found";
        QTest::newRow("version conflict") << server(409, "version_conflict") << fpDomain << -2005
                                          << SyncAPIError::message("version_conflict") << 409 << "version_conflict";
        QTest::newRow("name conflict with status 400") << server(400, "name_conflict") << fpDomain << -2005
                                                       << SyncAPIError::message("name_conflict") << 400 << "name_conflict";
        // The status alone is not enough: a 404 with a code other than not_found falls back to
        // -2005.
        QTest::newRow("404 with another code") << server(404, "folder_missing") << fpDomain << -2005
                                               << SyncAPIError::message("folder_missing") << 404 << "folder_missing";
        QTest::newRow("unknown code") << server(500, "zzz_unknown") << fpDomain << -2005
                                      << SyncAPIError::message("zzz_unknown") << 500 << "zzz_unknown";
        // A viewer's refused write: still cannotSynchronize, but told apart by what it carries.
        QTest::newRow("read only") << server(403, "read_only") << fpDomain << -2005 << SyncAPIError::message("read_only")
                                   << 403 << "read_only";
        QTest::newRow("not allowed") << server(403, "not_allowed") << fpDomain << -2005
                                     << SyncAPIError::message("not_allowed") << 403 << "not_allowed";
        // From here on no server answer is involved, so status and server code stay at 0 and
        // empty.
        QTest::newRow("not signed in") << raise(SyncAPIError::notSignedIn()) << fpDomain << -1000 << "-" << 0 << "";
        QTest::newRow("resync") << raise(SyncAPIError::resyncRequired()) << fpDomain << -1002 << "-" << 0 << "";
        QTest::newRow("unreachable")
            << raise(SyncAPIError::unreachable(std::make_exception_ptr(std::runtime_error("down")))) << fpDomain
            << -1004 << "-" << 0 << "";
        // Already an fp::Error, so domain and code are handed on and not folded into the File
        // Provider domain.
        QTest::newRow("a system error stays itself")
            << raise(fp::Error(QStringLiteral("NSPOSIXErrorDomain"), 28)) << "NSPOSIXErrorDomain" << 28 << "-" << 0 << "";
        QTest::newRow("cancellation passes through") << raise(CancelledError()) << "" << 0 << "-" << 0 << "";
    }
    void providerError()
    {
        QFETCH(ErrorFactory, input);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, description);
        QFETCH(int, serverStatus);
        QFETCH(QString, serverCode);
        // The exception is made only here, from the factory in the row.
        const fp::Error e = FileProviderExtension::providerError(input());
        QCOMPARE(e.domain(), domain);
        QCOMPARE(e.code(), code);
        // The whole map is compared, so a message must be the only entry.
        if (description == "-")
            QVERIFY(e.userInfo().isEmpty());
        else
            QCOMPARE(e.userInfo(), (QVariantMap{{QString::fromLatin1(fp::localizedDescriptionKey), description}}));
        QCOMPARE(e.underlyingStatus(), serverStatus);
        QCOMPARE(e.underlyingCode(), serverCode);
        if (domain.isEmpty())
            QVERIFY(isCancellation(e)); // the original error, unchanged
    }

    // Names are compared as they are, with letter case and spaces: ".DS_Store" is ignored, while
    // ".ds_store" and " .DS_Store" are not.
    void ignoreList_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("DS_Store") << ".DS_Store" << true;
        QTest::newRow("ds_store") << ".ds_store" << false;
        QTest::newRow("Thumbs") << "Thumbs.db" << true;
        QTest::newRow("thumbs") << "thumbs.db" << false;
        QTest::newRow("desktop.ini") << "desktop.ini" << true;
        QTest::newRow(".localized") << ".localized" << true;
        QTest::newRow("padded") << " .DS_Store" << false;
        QTest::newRow("resource fork") << "._Report.pdf" << true;
        QTest::newRow("office owner") << "~$Budget.xlsx" << true;
        QTest::newRow("office lock") << ".~lock.Budget.ods#" << true;
        QTest::newRow("tmp") << "upload.tmp" << true;
        QTest::newRow("TMP") << "upload.TMP" << false;
        // Files that accompany a catalog are ignored, but the catalog itself, "Photos.lrcat", is
        // not.
        QTest::newRow("catalog wal") << "Photos.lrcat-wal" << true;
        QTest::newRow("catalog lock") << "Photos.lrcat.lock" << true;
        QTest::newRow("catalog journal") << "Photos.lrcat-journal" << true;
        QTest::newRow("session journal") << "Edit.cosessiondb-journal" << true;
        QTest::newRow("catalog itself") << "Photos.lrcat" << false;
        QTest::newRow("previews") << "Photos Previews.lrdata" << true;
        // Also ends in " Previews.lrdata", like the row above it, and still is not ignored, so a
        // plain test of the ending would be wrong. Without a name in front, "Smart
        // Previews.lrdata" is ignored again.
        QTest::newRow("smart previews") << "Photos Smart Previews.lrdata" << false;
        QTest::newRow("bare previews") << "Previews.lrdata" << true;
        QTest::newRow("bare smart previews") << "Smart Previews.lrdata" << true;
        QTest::newRow("helper") << "Photos Helper.lrdata" << true;
        QTest::newRow("bare helper") << "Helper.lrdata" << true;
        // The space before "Previews" is part of the pattern.
        QTest::newRow("previews without space") << "PhotosPreviews.lrdata" << false;
        QTest::newRow("ordinary") << "Report.pdf" << false;
    }
    void ignoreList()
    {
        QFETCH(QString, name);
        QFETCH(bool, ignored);
        QCOMPARE(FileProviderExtension::isIgnoredFilename(name), ignored);
    }

    // Only "restoring" has texts of its own. An unknown tier such as "deep" gets the same ones as
    // "frozen", so a new tier still gives a usable message.
    void archiveError_data()
    {
        QTest::addColumn<QString>("tier");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("suggestion");
        const QString archived = QStringLiteral("Right-click it and choose Restore from archive. It will be ready in up to 48 hours.");
        QTest::newRow("frozen") << "frozen" << QStringLiteral("\u201CPlan.key\u201D is in the archive.") << archived;
        QTest::newRow("restoring") << "restoring" << QStringLiteral("\u201CPlan.key\u201D is being restored.")
                                   << QStringLiteral("Restoring \u2014 it will be ready within 48 hours.");
        QTest::newRow("other") << "deep" << QStringLiteral("\u201CPlan.key\u201D is in the archive.") << archived;
    }
    // archivedItemError() does more than build an error: each call also posts one request for the
    // app. Code that calls it just to get the text would post as well.
    void archiveError()
    {
        QFETCH(QString, tier);
        QFETCH(QString, description);
        QFETCH(QString, suggestion);
        RemoteItem r;
        r.id = QStringLiteral("k1");
        r.name = QStringLiteral("Plan.key");
        r.tier = tier;
        const fp::Error e = FileProviderExtension::archivedItemError(r);
        QVERIFY(e.is(ErrorCode::cannotSynchronize));
        QCOMPARE(e.localizedDescription(), description);
        QCOMPARE(e.localizedRecoverySuggestion(), suggestion);
        // Empties the queue as it reads, so the next row starts with none and the count of 1 holds
        // for each row.
        const auto posted = AppRequest::drain();
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted[0].kind, AppRequest::Kind::archivedOpen);
        QCOMPARE(posted[0].name, std::optional<QString>("Plan.key"));
        // The tier is passed on as it came, "deep" included, although the text treats it like
        // "frozen".
        QCOMPARE(posted[0].tier, std::optional<QString>(tier));
        QVERIFY(!posted[0].path && !posted[0].url && !posted[0].detail);
        // An exact comparison works because the fake clock does not move between the call and the
        // check.
        QCOMPARE(posted[0].at, m_clock.nowReferenceSeconds());
    }

private:
    // The fake clock records every wait asked of it, not only back-offs. Those of 60000 ms are
    // left out, since one of them in the list would make the cancellation test believe that the
    // back-off had begun. A back-off of exactly that length would not be seen either.
    std::vector<Millis> backoffDelays() const
    {
        std::vector<Millis> out;
        for (Millis d : m_clock.requestedDelays())
            if (d != Millis(60000))
                out.push_back(d);
        return out;
    }
};

VT_TEST_MAIN(TestFrame)
#include "tst_extension_frame.moc"

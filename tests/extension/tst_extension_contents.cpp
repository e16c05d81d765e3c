/*
 * Runs content fetches and custom actions of the extension against a scripted HTTP backend and an
 * in-process file provider system. A test first scripts the backend's replies by action name and
 * the answer for the stored bytes, then starts the work through fetch() or act(), or directly on
 * the extension. Those two helpers drive the fake clock until the completion handler has run. The
 * test then compares the recorded answer with what the backend received, the signals the system
 * logged, the queued AppRequests and the files left on disk. The backend serves the whole run,
 * while the system, its state folder and the extension are rebuilt around each test, so replies
 * and queues are cleared in init().
 */
#include "session/AppRequest.h"
#include "tests/extension/ExtensionTestSupport.h"
#include "extension/FileProviderExtension.h"
#include "fileprovider/InProcessSystem.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QUuid>

using namespace vt;
using namespace vt::test;
using fp::ErrorCode;
using fp::ItemIdentifier;

namespace {

const QString org = QStringLiteral("org-1");
const QString webBase = QStringLiteral("https://localhost:54322/");

// What a fetch's completion handler was given. The fields hold the latest call, so the count is
// what reveals a handler that was called twice.
struct FetchAnswer {
    int calls = 0;
    std::optional<QUrl> url;
    fp::ItemPtr item;
    fp::OptionalError error;
};

// The handler keeps its own reference to the answer, so a call that arrives after the waiting test
// function has returned still writes to live memory.
fp::FetchContentsHandler recordFetch(std::shared_ptr<FetchAnswer> answer)
{
    return [answer](std::optional<QUrl> url, fp::ItemPtr item, fp::OptionalError error) {
        ++answer->calls;
        answer->url = std::move(url);
        answer->item = std::move(item);
        answer->error = std::move(error);
    };
}

// An empty parent leaves parent_id out of the record altogether; that is how the tests describe a
// file at the top level.
QJsonObject fileIn(const QString &id, const QString &parent, const QString &tier = QStringLiteral("ready"))
{
    QJsonObject r = record(id, {}, QStringLiteral("live"), tier);
    if (!parent.isEmpty())
        r.insert("parent_id", parent);
    return r;
}

// The id serves as the name too. Inserting "kind" replaces any value the record already has under
// that key.
QJsonObject folder(const QString &id)
{
    QJsonObject r = record(id, id);
    r.insert("kind", "folder");
    return r;
}

// The cancellation is recognised by its C++ type: the wrapped exception is thrown again and caught
// here. Any other exception is swallowed, and a call that throws nothing falls through as well, so
// a caller's QVERIFY gets false and not an escaping exception.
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

// Qt Test runs initTestCase() and cleanupTestCase() once, and init() and cleanup() around each
// data row, so two rows of one test share no extension, system or state folder. They do share the
// clock, the backend and the temporary folder.
class TestContents : public QObject {
    Q_OBJECT

    FakeClock m_clock;
    FixedRandom m_random{0};
    // A temporary folder of this process alone: leftover downloads are counted there, and
    // other tests running at the same time download into the shared one.
    QTemporaryDir m_tmp;
    // Created once in initTestCase(), because its address is exported through the environment
    // there. Replacing it later would leave that variable naming the old server.
    std::unique_ptr<ScriptedBackend> m_backend;
    std::unique_ptr<ExtensionFixture> m_fx;
    std::unique_ptr<QTemporaryDir> m_state;
    std::shared_ptr<fp::InProcessSystem> m_system;
    std::unique_ptr<FileProviderExtension> m_ext;

    // Files in the two folders a fetch may write to: the manager's and this process's own.
    QStringList leftDownloads() const
    {
        // Full paths from both folders, with regular files directly inside them only. A folder
        // that does not exist contributes nothing, and entryList() sorts by name, so a list taken
        // before a fetch can be compared directly with one taken after it. The temporary path is
        // looked up on each call and so follows changes of TMPDIR.
        QStringList left;
        for (const QString &folder : {QDir::tempPath(), m_system->domainStateDirectory(org) + "/tmp"})
            for (const QString &name : QDir(folder).entryList(QDir::Files))
                left.append(QDir(folder).filePath(name));
        return left;
    }

    // The file the fetch's transfer names while the answer comes (none when it names none).
    struct NamedFile {
        // Guards url, which the progress observer writes and the test body reads; both take the
        // lock.
        QMutex mutex;
        std::optional<QUrl> url;
        fp::ProgressObservation watch;
    };
    // Wraps a storage answer so that, when the request arrives, the transfer under `progress`
    // is watched for the file it names.
    static std::function<StubResponse(const RecordedRequest &)> watchingTransfer(const fp::ProgressPtr *progress,
                                                                                 std::shared_ptr<NamedFile> named,
                                                                                 StubResponse answer)
    {
        // The progress is passed as the address of the caller's variable because no fetch has
        // begun when this wrapper is built. The variable is read when the storage request arrives,
        // so it must be set by then and must still exist. fetch() meets this by storing the
        // progress before it drives the clock.
        return [progress, named, answer](const RecordedRequest &) {
            const auto children = (*progress)->children();
            // Without a child there is no transfer to watch; url then stays unset, which a test
            // sees as a file that was never named.
            if (!children.empty()) {
                fp::ProgressPtr transfer = children.front();
                // The observer gets a weak pointer to the transfer, so that the observer itself
                // does not keep the transfer alive. If the transfer is already gone, the change is
                // ignored.
                named->watch = transfer->observe([named, weak = std::weak_ptr<fp::Progress>(transfer)](fp::ProgressKey key) {
                    if (key != fp::ProgressKey::fileURL)
                        return;
                    if (const auto t = weak.lock()) {
                        QMutexLocker lock(&named->mutex);
                        named->url = t->fileURL();
                    }
                });
            }
            return answer;
        };
    }

    // Returns after the handler's first call. The progress is handed out before the wait, since a
    // storage script may need it while the fetch is still running.
    std::shared_ptr<FetchAnswer> fetch(const QString &id, fp::ProgressPtr *progressOut = nullptr)
    {
        auto answer = std::make_shared<FetchAnswer>();
        auto progress = m_ext->fetchContents(ItemIdentifier(id), std::nullopt, {}, recordFetch(answer));
        if (progressOut)
            *progressOut = progress;
        // QVERIFY expands to a plain return, which does not compile in a function that returns a
        // value, hence the lambda. On a timeout the test is marked as failed, but this function
        // goes on and returns an answer with zero calls.
        [&] { QVERIFY(driveUntil(m_clock, [&] { return answer->calls > 0; })); }();
        return answer;
    }

    // The word "root" in ids stands for the root container; other words are used as item ids
    // unchanged. As in fetch(), the progress is available before the wait begins.
    std::shared_ptr<ErrorAnswer> act(const QString &action, const QStringList &ids, fp::ProgressPtr *progressOut = nullptr)
    {
        QList<ItemIdentifier> items;
        for (const QString &id : ids)
            items.append(id == "root" ? ItemIdentifier::rootContainer() : ItemIdentifier(id));
        auto answer = std::make_shared<ErrorAnswer>();
        auto progress = m_ext->performAction(action, items, recordError(answer));
        if (progressOut)
            *progressOut = progress;
        // Generous: a 450-item selection is 450 lookups, slow under valgrind.
        [&] { QVERIFY(driveUntil(m_clock, [&] { return answer->calls > 0; }, 120000)); }();
        // Lets events that were still queued when the answer came run before the caller counts
        // requests and signals.
        QTest::qWait(5);
        return answer;
    }

    // Each comparison adds 0 or 1. The system is new for each test, so the count starts at zero
    // without a reset.
    int workingSetSignals() const
    {
        int n = 0;
        for (const auto &call : m_system->calls())
            n += call.kind == fp::ManagerCall::signalEnumerator && call.item == ItemIdentifier::workingSet();
        return n;
    }

    // Replaces any earlier get_item script and holds its own copy of the items. An id that is not
    // in the list gets a 404, so a test makes an item missing simply by leaving it out.
    void scriptItems(const QList<QJsonObject> &items)
    {
        m_backend->actions["get_item"] = [items](const QJsonObject &body) {
            for (const auto &i : items)
                if (i.value("id") == body.value("item_id"))
                    return ok({{"item", i}});
            return failure(404, "not_found");
        };
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // From here on QDir::tempPath() names this folder. It has to be set before the first
        // leftDownloads(), or the lists would cover the shared temporary folder.
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        m_backend = std::make_unique<ScriptedBackend>();
        qputenv("VANTREL_API_BASE_URL", m_backend->stub.url().toString().toUtf8());
        qputenv("VANTREL_WEB_BASE_URL", webBase.toUtf8());
        m_clock.install();
        RandomSource::setShared(&m_random);
    }
    // The shared source points at a member of this object, so the pointer is withdrawn before the
    // object goes away.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    // The order matters: the domain service is installed and the domain added before the extension
    // is built. An extension for a domain that was not added has no manager, as
    // fetchWritesOnlyIntoItsTargetFolder() shows, and the check below would fail.
    void init()
    {
        m_fx = std::make_unique<ExtensionFixture>(m_clock);
        m_backend->clear();
        m_clock.clearRequestedDelays();
        m_state = std::make_unique<QTemporaryDir>();
        m_system = std::make_shared<fp::InProcessSystem>(m_state->path());
        fp::setDomainService(m_system);
        m_system->addDomain(fp::Domain(org, QStringLiteral("Acme")), [](fp::OptionalError) {});
        m_ext = std::make_unique<FileProviderExtension>(fp::Domain(org, QStringLiteral("Acme")));
        QVERIFY(m_ext->manager());
        // Discards requests queued by an earlier test, so that the later counts cover this test
        // alone.
        AppRequest::drain();
    }
    // Takes things down in reverse: the extension goes first, while its domain service and state
    // folder still exist, and the folder is deleted only after the system that uses it has been
    // released here.
    void cleanup()
    {
        m_ext.reset();
        fp::setDomainService(nullptr);
        m_system.reset();
        m_state.reset();
        m_fx.reset();
    }

    // --- content fetch

    void fetchDownloadsIntoTheManagersTemporaryFolder_data()
    {
        QTest::addColumn<QString>("tier");
        QTest::addColumn<bool>("linkCarriesItem");
        QTest::newRow("ready, item in the link") << "ready" << true;
        QTest::newRow("freezing, looked up") << "freezing" << false;
        QTest::newRow("restored") << "restored" << true;
    }
    // The item reaches the extension either inside the link's reply or through a separate lookup.
    // The get_item count tells the two ways apart: 0 when the link carries the item, 1 when it
    // does not.
    void fetchDownloadsIntoTheManagersTemporaryFolder()
    {
        QFETCH(QString, tier);
        QFETCH(bool, linkCarriesItem);
        const QStringList before = leftDownloads();
        QJsonObject item = record("f1", "Report.pdf", "live", tier);
        item.insert("version", 12);
        // Answers with a link for "f1" alone, so a fetch that sent another item_id would end in an
        // error and not pass by chance.
        m_backend->actions["download_url"] = [&](const QJsonObject &body) {
            QJsonObject reply{{"url", m_backend->storageURL("blob/f1")}};
            if (linkCarriesItem)
                reply.insert("item", item);
            return body.value("item_id") == QJsonValue("f1") ? ok(reply) : failure(404, "not_found");
        };
        scriptItems({item});
        fp::ProgressPtr progress;
        auto named = std::make_shared<NamedFile>();
        m_backend->storage = watchingTransfer(&progress, named, StubResponse::text(200, "the bytes"));

        auto answer = fetch("f1", &progress);
        QCOMPARE(progress->totalUnitCount(), 100);
        QVERIFY2(!answer->error, qPrintable(answer->error ? answer->error->localizedDescription() : QString()));
        QCOMPARE(answer->calls, 1);
        QCOMPARE(m_backend->count("get_item"), linkCarriesItem ? 0 : 1);
        QCOMPARE(m_backend->storageRequests.size(), 1);
        QCOMPARE(m_backend->storageRequests.at(0).method, QByteArray("GET"));

        const QFileInfo file(answer->url->toLocalFile());
        QCOMPARE(file.absolutePath(), QFileInfo(m_system->domainStateDirectory(org) + "/tmp").absoluteFilePath());
        // fromString() gives a null id for text that is not a UUID, so this also refuses a file
        // saved under the item's own name, such as "Report.pdf".
        QVERIFY(!QUuid::fromString(file.fileName()).isNull());
        QFile f(file.filePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("the bytes"));
        QCOMPARE(answer->item->filename(), QStringLiteral("Report.pdf"));
        // The version inserted above appears at both ends with the tier between them: version 12
        // and tier "ready" give "12.ready.12". A change of tier alone therefore changes the
        // metadata version.
        QCOMPARE(answer->item->itemVersion().metadataVersion, QByteArray("12.") + tier.toUtf8() + ".12");
        {
            // The transfer named the file it wrote, the one handed over.
            QMutexLocker lock(&named->mutex);
            QCOMPARE(named->url, answer->url);
        }
        // The handler may run before the progress reaches its end, so the count is polled and not
        // read once.
        QTRY_COMPARE_WITH_TIMEOUT(progress->completedUnitCount(), 100, 30000);
        QStringList left = leftDownloads();
        // Proves that the handed-over file is in one of the two folders and takes it out of the
        // list; whatever then differs from before is a leftover.
        QVERIFY(left.removeOne(file.filePath()));
        QCOMPARE(left, before);
    }

    // With a manager nothing goes through the process's temporary folder, which may be on
    // another file system than the domain's: there the move into place would be a copy.
    void fetchWritesOnlyIntoItsTargetFolder_data()
    {
        QTest::addColumn<bool>("manager");
        QTest::newRow("the manager's folder") << true;
        QTest::newRow("no manager: the process's folder") << false;
    }
    void fetchWritesOnlyIntoItsTargetFolder()
    {
        QFETCH(bool, manager);
        m_backend->actions["download_url"] = [this](const QJsonObject &) {
            return ok({{"url", m_backend->storageURL("blob/f1")}, {"item", record("f1")}});
        };
        m_backend->storage = [](const RecordedRequest &) { return StubResponse::text(200, "the bytes"); };
        const QString processFolder = m_tmp.path() + "/process";
        QVERIFY(QDir().mkpath(processFolder));
        // With a manager the process's "folder" is a file: nothing can be written below it.
        const QString notAFolder = m_tmp.path() + "/not-a-folder";
        QFile blocker(notAFolder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QByteArray tmp = qgetenv("TMPDIR");
        // Set up before TMPDIR is changed, so a failing check that returns early still puts the
        // old folder back for the tests that follow.
        auto restore = qScopeGuard([tmp, notAFolder] {
            qputenv("TMPDIR", tmp);
            QFile::remove(notAFolder);
        });
        qputenv("TMPDIR", QFile::encodeName(manager ? notAFolder : processFolder));
        if (!manager) {
            // This domain was never added to the system, so the extension finds no manager and
            // must fall back to the process's temporary folder.
            m_ext = std::make_unique<FileProviderExtension>(fp::Domain(QStringLiteral("unregistered"), QStringLiteral("X")));
            QVERIFY(!m_ext->manager());
        }

        auto answer = fetch("f1");
        QVERIFY2(!answer->error, qPrintable(answer->error ? answer->error->localizedDescription() : QString()));
        const QFileInfo file(answer->url->toLocalFile());
        QCOMPARE(file.absolutePath(), QFileInfo(manager ? m_system->domainStateDirectory(org) + "/tmp" : processFolder).absoluteFilePath());
        QVERIFY(!QUuid::fromString(file.fileName()).isNull());
        // The folder holds the result and nothing else; a second, partly written file would show
        // up here. The file is removed at the end, so nothing remains for later tests.
        QCOMPARE(QDir(file.absolutePath()).entryList(QDir::Files), QStringList{file.fileName()});
        QFile::remove(file.filePath());
    }

    void archivedFilesAreRefusedWithTheirNotice_data()
    {
        QTest::addColumn<StubResponse>("link");
        QTest::addColumn<QString>("tier");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("suggestion");
        const QString archived = QStringLiteral("\u201COld.zip\u201D is in the archive.");
        const QString restoring = QStringLiteral("\u201COld.zip\u201D is being restored.");
        const QString archiveHelp =
            QStringLiteral("Right-click it and choose Restore from archive. It will be ready in up to 48 hours.");
        const QString restoringHelp = QStringLiteral("Restoring \u2014 it will be ready within 48 hours.");
        QTest::newRow("link refused: frozen") << failure(409, "frozen") << "frozen" << archived << archiveHelp;
        QTest::newRow("link refused: restoring") << failure(409, "restoring") << "restoring" << restoring << restoringHelp;
        // The link succeeds but carries no item, so the tier comes from the looked-up record, and
        // that alone has to stop the fetch.
        QTest::newRow("link given, record frozen") << ok({{"url", "https://localhost:1/x"}}) << "frozen" << archived
                                                   << archiveHelp;
        // A tier name that no other row uses gets the same notice as "frozen", and it is passed on
        // unchanged in the request to the app.
        QTest::newRow("link given, other tier") << ok({{"url", "https://localhost:1/x"}}) << "glacier" << archived
                                                << archiveHelp;
    }
    void archivedFilesAreRefusedWithTheirNotice()
    {
        QFETCH(StubResponse, link);
        QFETCH(QString, tier);
        QFETCH(QString, description);
        QFETCH(QString, suggestion);
        m_backend->actions["download_url"] = [link](const QJsonObject &) { return link; };
        scriptItems({record("a1", "Old.zip", "live", tier)});

        auto answer = fetch("a1");
        QVERIFY(!answer->url && !answer->item);
        QVERIFY(answer->error && answer->error->is(ErrorCode::cannotSynchronize));
        QCOMPARE(answer->error->localizedDescription(), description);
        QCOMPARE(answer->error->localizedRecoverySuggestion(), suggestion);
        // Not even the rows with a valid link may contact storage: the tier is judged before any
        // download begins.
        QCOMPARE(m_backend->storageRequests.size(), 0);
        const auto requests = AppRequest::drain();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::archivedOpen);
        QCOMPARE(requests.at(0).name, std::optional<QString>("Old.zip"));
        QCOMPARE(requests.at(0).tier, std::optional<QString>(tier));
    }

    // The rows with a message all expect -2005, the code checked together with
    // isCannotSynchronize(). The other two rows are told apart by their code alone. The downloads
    // column says whether the failure came before storage was asked (0) or from its answer (1).
    void fetchFailuresAreMapped_data()
    {
        QTest::addColumn<StubResponse>("link");
        QTest::addColumn<StubResponse>("storage");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message"); // the code whose text the error carries
        QTest::addColumn<int>("downloads");
        const StubResponse good = ok({{"url", "STORAGE"}, {"item", record("f1")}});
        const StubResponse bytes = StubResponse::text(200, "x");
        QTest::newRow("409 of another code") << failure(409, "version_conflict") << bytes << -2005 << "version_conflict" << 0;
        QTest::newRow("missing item") << failure(404, "not_found") << bytes << -1005 << "" << 0;
        QTest::newRow("signed out") << failure(401, "unauthorized") << bytes << -1000 << "" << 0;
        QTest::newRow("a local file as the link") << ok({{"url", "file:///etc/passwd"}, {"item", record("f1")}}) << bytes
                                                  << -2005 << "bad_response" << 0;
        // A 206 is a success in HTTP terms but may hold just part of the contents, so it has to
        // fail like the 304 and the 500 below.
        QTest::newRow("storage 206") << good << StubResponse::text(206, "partial") << -2005 << "download_failed" << 1;
        QTest::newRow("storage 304") << good << StubResponse::text(304, "") << -2005 << "download_failed" << 1;
        QTest::newRow("storage 500") << good << StubResponse::text(500, "boom") << -2005 << "download_failed" << 1;
    }
    void fetchFailuresAreMapped()
    {
        QFETCH(StubResponse, link);
        QFETCH(StubResponse, storage);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(int, downloads);
        const QStringList before = leftDownloads();
        if (link.body.contains("STORAGE"))
            link.body.replace("STORAGE", m_backend->storageURL("blob/f1").toUtf8());
        m_backend->actions["download_url"] = [link](const QJsonObject &) { return link; };
        fp::ProgressPtr progress;
        auto named = std::make_shared<NamedFile>();
        m_backend->storage = watchingTransfer(&progress, named, storage);

        auto answer = fetch("f1", &progress);
        QVERIFY(!answer->url && !answer->item);
        {
            // Only an answer of the contents names the file: another's body is never read as them.
            QMutexLocker lock(&named->mutex);
            QVERIFY(!named->url);
        }
        QVERIFY(answer->error);
        QCOMPARE(answer->error->code(), code);
        if (!message.isEmpty())
            QVERIFY(isCannotSynchronize(answer->error, message));
        QCOMPARE(int(m_backend->storageRequests.size()), downloads);
        // An ordinary failure queues nothing for the app. That includes a 409 whose code is
        // neither "frozen" nor "restoring", so the status alone must not trigger the archive
        // notice.
        QVERIFY(AppRequest::drain().isEmpty());
        QCOMPARE(leftDownloads(), before); // nothing written is left behind
    }

    void failureAfterTheDownloadLeavesNoFile_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("temporary folder refused") << false;
        QTest::newRow("cancelled during the transfer") << true;
    }
    void failureAfterTheDownloadLeavesNoFile()
    {
        QFETCH(bool, cancel);
        const QStringList before = leftDownloads();
        m_backend->actions["download_url"] = [this](const QJsonObject &) {
            return ok({{"url", m_backend->storageURL("blob/f1")}, {"item", record("f1")}});
        };
        const QByteArray big(4 * 1024 * 1024, 'b');
        fp::ProgressPtr progress;
        // Captures locals by reference, among them the progress that is assigned further down.
        // This works because the request is handled after fetchContents() has returned, while the
        // clock is being driven.
        m_backend->storage = [&](const RecordedRequest &) {
            StubResponse r = StubResponse::text(200, big);
            if (!cancel)
                return r;
            // Cancelled the moment the request is in, while its answer is held back.
            progress->cancel();
            return r.after(3000);
        };
        const fp::Error refusal(ErrorCode::cannotSynchronize, {{fp::localizedDescriptionKey, "no space"}});
        if (!cancel)
            m_system->setFailure(fp::ManagerCall::temporaryDirectory, refusal);

        auto answer = std::make_shared<FetchAnswer>();
        progress = m_ext->fetchContents(ItemIdentifier("f1"), std::nullopt, {}, recordFetch(answer));
        QVERIFY(driveUntil(m_clock, [&] { return answer->calls > 0; }));
        // The script refers to locals of this function, so it is removed before they go out of
        // scope; the backend itself lives on into the next test.
        m_backend->storage = nullptr;
        QVERIFY(!answer->url && answer->error);
        if (cancel) {
            QVERIFY(isCancellation(*answer->error));
            QCOMPARE(m_backend->storageRequests.size(), 1);
        } else {
            // The system's own refusal reaches the caller with its text intact, not replaced by a
            // general download error.
            QCOMPARE(answer->error->localizedDescription(), QStringLiteral("no space"));
        }
        // Leaves time for a second handler call or a late file before the two checks below.
        QTest::qWait(20);
        QCOMPARE(answer->calls, 1);
        QCOMPARE(leftDownloads(), before);
    }

    // --- custom actions

    void restoreSendsFilesInBatchesThenSignals()
    {
        QList<QJsonObject> items;
        QStringList selection;
        for (int i = 0; i < 450; ++i) {
            items.append(record(QStringLiteral("z%1").arg(i), {}, "live", "frozen"));
            selection.append(QStringLiteral("z%1").arg(i));
        }
        scriptItems(items);
        m_backend->actions["restore_quote"] = [](const QJsonObject &b) {
            // The quote reports as many items as were asked about, or 3 for a folder, whose
            // request carries no list of ids to count.
            const int n = b.contains("folder_id") ? 3 : int(b.value("item_ids").toArray().size());
            return ok({{"quote", QJsonObject{{"item_count", n}}}});
        };
        m_backend->actions["restore"] = [](const QJsonObject &) { return ok({{"requested", 1}}); };

        fp::ProgressPtr progress;
        auto answer = act(FileProviderExtension::restoreFromArchiveAction, selection, &progress);
        QVERIFY(!answer->error);
        const auto sent = m_backend->bodies("restore");
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent.at(0).value("item_ids").toArray().size(), 200);
        QCOMPARE(sent.at(1).value("item_ids").toArray().size(), 200);
        QCOMPARE(sent.at(2).value("item_ids").toArray().size(), 50);
        // The first and last ids show that the batches keep the selection's order without gap or
        // overlap: z0 to z199, z200 to z399, then z400 to z449, which makes 200 + 200 + 50 = 450.
        QCOMPARE(sent.at(0).value("item_ids").toArray().first(), QJsonValue("z0"));
        QCOMPARE(sent.at(1).value("item_ids").toArray().first(), QJsonValue("z200"));
        QCOMPARE(sent.at(2).value("item_ids").toArray().last(), QJsonValue("z449"));
        // One signal for the whole action, not one for each of the three batches.
        QCOMPARE(workingSetSignals(), 1);
        QCOMPARE(progress->totalUnitCount(), 1);
        QCOMPARE(progress->completedUnitCount(), 1);
    }

    void restoreOfMixedSelections_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("expected"); // restore calls: "folder:<id>" or the joined ids
        // The folder is sent on its own and ahead of the files, although z1 was selected before
        // it. The two frozen files share one request, while the ready file and the root add
        // nothing.
        QTest::newRow("folder and two frozen files")
            << QStringList{"ready1", "z1", "F", "root", "z2"} << QStringList{"folder:F", "z1,z2"};
        QTest::newRow("only the root") << QStringList{"root"} << QStringList{};
        QTest::newRow("ready and restoring files") << QStringList{"ready1", "busy"} << QStringList{};
    }
    void restoreOfMixedSelections()
    {
        QFETCH(QStringList, selection);
        QFETCH(QStringList, expected);
        scriptItems({record("ready1"), record("z1", {}, "live", "frozen"), record("z2", {}, "live", "frozen"),
                     record("busy", {}, "live", "restoring"), folder("F")});
        m_backend->actions["restore_quote"] = [](const QJsonObject &) { return ok({{"quote", QJsonObject{{"item_count", 2}}}}); };
        m_backend->actions["restore"] = [](const QJsonObject &) { return ok({{"requested", 2}}); };

        auto answer = act(FileProviderExtension::restoreFromArchiveAction, selection);
        QVERIFY(!answer->error);
        QStringList sent;
        for (const auto &b : m_backend->bodies("restore")) {
            if (b.contains("folder_id")) {
                QVERIFY(!b.contains("item_ids"));
                sent.append("folder:" + b.value("folder_id").toString());
            } else {
                QStringList ids;
                for (const auto &v : b.value("item_ids").toArray())
                    ids.append(v.toString());
                sent.append(ids.join(','));
            }
        }
        QCOMPARE(sent, expected);
        // Holds for the rows that send nothing as well: an action that ends without an error
        // signals the working set once, even when there was nothing to restore.
        QCOMPARE(workingSetSignals(), 1);
    }

    void restoreFailuresEndTheAction_data()
    {
        QTest::addColumn<StubResponse>("restore");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<int>("code");
        QTest::newRow("not allowed") << failure(403, "not_allowed") << "" << -2005;
        // z2 is left out of the scripted items, so its lookup gets a 404 and the action fails
        // although the restore call itself would succeed.
        QTest::newRow("item gone") << ok({{"requested", 1}}) << "z2" << -1005;
    }
    void restoreFailuresEndTheAction()
    {
        QFETCH(StubResponse, restore);
        QFETCH(QString, missing);
        QFETCH(int, code);
        QList<QJsonObject> items{folder("F"), record("z1", {}, "live", "frozen")};
        if (missing.isEmpty())
            items.append(record("z2", {}, "live", "frozen"));
        scriptItems(items);
        m_backend->actions["restore_quote"] = [](const QJsonObject &) { return ok({{"quote", QJsonObject{{"item_count", 1}}}}); };
        m_backend->actions["restore"] = [restore](const QJsonObject &) { return restore; };

        fp::ProgressPtr progress;
        auto answer = act(FileProviderExtension::restoreFromArchiveAction, {"F", "z1", "z2"}, &progress);
        QVERIFY(answer->error);
        QCOMPARE(answer->error->code(), code);
        if (code == -2005)
            QVERIFY(isCannotSynchronize(answer->error, "restore_not_allowed"));
        // The folder's request went out before the failure; nothing was signalled.
        QCOMPARE(m_backend->bodies("restore").value(0).value("folder_id"), QJsonValue("F"));
        QCOMPARE(workingSetSignals(), 0);
        // The progress is completed on failure too, so whoever watches it is not left waiting.
        QCOMPARE(progress->completedUnitCount(), 1);
    }

    // A file leads to the folder that holds it, a folder to itself, and the top level to the bare
    // path. The first selected item decides; the ones after it have no influence.
    void webLinksNameTheItemsPlace_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QString>("path");
        QTest::newRow("file in a folder") << QStringList{"inF", "other"} << "/org-files/F";
        QTest::newRow("folder") << QStringList{"F"} << "/org-files/F";
        QTest::newRow("top-level file") << QStringList{"top"} << "/org-files";
        QTest::newRow("root") << QStringList{"root", "F"} << "/org-files";
        QTest::newRow("nothing selected") << QStringList{} << "/org-files";
        // The id is encoded as a single path segment: in "a/b?c#d%e" the slash, question mark,
        // hash and percent sign become %2F, %3F, %23 and %25. Left as they are, they would split
        // the path or start a query or fragment.
        QTest::newRow("an id with delimiters") << QStringList{"odd"} << "/org-files/a%2Fb%3Fc%23d%25e";
    }
    void webLinksNameTheItemsPlace()
    {
        QFETCH(QStringList, selection);
        QFETCH(QString, path);
        QJsonObject odd = folder("a/b?c#d%e");
        scriptItems({fileIn("inF", "F"), fileIn("other", "G"), folder("F"), fileIn("top", {}), odd});
        if (!selection.isEmpty() && selection.first() == "odd")
            selection.first() = "a/b?c#d%e";

        fp::ProgressPtr progress;
        auto opened = act(FileProviderExtension::openOnWebAction, selection, &progress);
        QVERIFY(!opened->error);
        QTRY_COMPARE_WITH_TIMEOUT(progress->completedUnitCount(), 1, 30000);
        m_clock.advance(Millis(1000)); // the drain orders by time
        auto copied = act(FileProviderExtension::copyLinkAction, selection);
        QVERIFY(!copied->error);
        // Only the first item was looked up, once per action.
        QCOMPARE(m_backend->count("get_item"), selection.isEmpty() || selection.first() == "root" ? 0 : 2);

        const auto requests = AppRequest::drain();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::openWeb);
        QCOMPARE(requests.at(0).path, std::optional<QString>(path));
        QVERIFY(!requests.at(0).url && !requests.at(0).name);
        QCOMPARE(requests.at(1).kind, AppRequest::Kind::copyLink);
        // The configured base ends in a slash and the path begins with one, yet the copied link
        // must have a single slash where they meet.
        QCOMPARE(requests.at(1).url, std::optional<QString>(QStringLiteral("https://localhost:54322") + path));
        QVERIFY(!requests.at(1).path);
    }

    // With an empty list each lookup gets a 404. The error must reach the caller, and no
    // half-built link may be queued for the app.
    void webLinkOfAMissingItemFails()
    {
        scriptItems({});
        auto answer = act(FileProviderExtension::copyLinkAction, {"gone"});
        QVERIFY(answer->error && answer->error->is(ErrorCode::noSuchItem));
        QVERIFY(AppRequest::drain().isEmpty());
    }

    // Calls the extension directly and not through act(), which would wait and so hide a late
    // answer. The handler must have run by the time performAction() returns.
    void unknownActionIsUnsupportedAtOnce()
    {
        auto answer = std::make_shared<ErrorAnswer>();
        auto progress = m_ext->performAction("com.vantrel.tavisk.other", {ItemIdentifier("f1")}, recordError(answer));
        QCOMPARE(answer->calls, 1);
        QVERIFY(answer->error && answer->error->is(fp::CocoaErrorCode::featureUnsupported));
        QVERIFY(answer->error->userInfo().isEmpty());
        QCOMPARE(progress->totalUnitCount(), 0);
        // Gives a request started in the background time to reach the server before the count is
        // checked.
        QTest::qWait(10);
        QCOMPARE(m_backend->stub.requestCount(), 0);
    }
};

VT_TEST_MAIN(TestContents)
#include "tst_extension_contents.moc"

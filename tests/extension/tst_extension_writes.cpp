/*
 * Exercises how the extension creates, modifies and deletes items, against a scripted backend, an
 * in-process file provider system and a fake clock. A test scripts the replies it needs, starts
 * one change through create, modify or remove, and waits for the recorded answer. It then checks
 * the answer, the request bodies the backend saw, and the notices left in AppRequest. Deletions
 * are also checked against SyncState and the signals the system received. Backend, clock and
 * random source last for the whole run, while init builds the rest afresh for each test and data
 * row, so one row's state cannot decide the next.
 */
#include "session/AppRequest.h"
#include "tests/extension/ExtensionTestSupport.h"
#include "extension/FileProviderExtension.h"
#include "fileprovider/InProcessSystem.h"
#include "sync/Sha256.h"
#include "extension/SyncState.h"
#include "tests/support/TestMain.h"
#include "sync/Whoami.h"

#include <QFile>
#include <QScopeGuard>

using namespace vt;
using namespace vt::test;
using fp::ErrorCode;
using fp::ItemField;
using fp::ItemIdentifier;

namespace {

// One identifier serves the domain, the whoami replies and the SyncState lookups. They have to
// agree, since rejected deletions and the stored cursor are read back under this key.
const QString org = QStringLiteral("org-1");

// Builds the server's record of an item. The defaults describe a live file of 5 bytes, the same
// size changed() gives its template. An empty parent leaves parent_id out altogether instead of
// sending an empty string.
QJsonObject item(const QString &id, const QString &name, qint64 size = 5, const QString &kind = QStringLiteral("file"),
                 const QString &status = QStringLiteral("live"), const QString &parent = {})
{
    QJsonObject r = record(id, name, status);
    r.insert("kind", kind);
    r.insert("size_bytes", size);
    if (!parent.isEmpty())
        r.insert("parent_id", parent);
    return r;
}

// Works on its own copy, so a row can derive a variant from a shared record without altering it
// for the rows that follow.
QJsonObject withDigest(QJsonObject r, const QString &digest)
{
    r.insert("content_sha256", digest);
    return r;
}

// A negative content version leaves the field out, which is how the tests get a record that has
// only a version. Zero would still be written.
QJsonObject withVersion(QJsonObject r, qint64 version, qint64 contentVersion = -1)
{
    r.insert("version", version);
    if (contentVersion >= 0)
        r.insert("content_version", contentVersion);
    return r;
}

// A template carries no identifier of its own, as the item is not yet known to the server;
// changed() adds one for an existing item. Size is optional because the search for an existing
// item compares it with the server's.
std::shared_ptr<fp::PlainItem> fileTemplate(const QString &name, std::optional<qint64> size,
                                            const ItemIdentifier &parent = ItemIdentifier::rootContainer())
{
    auto t = std::make_shared<fp::PlainItem>();
    t->name = name;
    t->parent = parent;
    t->type = fp::ContentType::data();
    t->size = size;
    return t;
}

// Like fileTemplate but without a size, since a folder has no contents to compare.
std::shared_ptr<fp::PlainItem> folderTemplate(const QString &name,
                                              const ItemIdentifier &parent = ItemIdentifier::rootContainer())
{
    auto t = std::make_shared<fp::PlainItem>();
    t->name = name;
    t->parent = parent;
    t->type = fp::ContentType::folder();
    return t;
}

// The system's item after a local change.
std::shared_ptr<fp::PlainItem> changed(const QString &id, const QString &name,
                                       const ItemIdentifier &parent = ItemIdentifier::rootContainer())
{
    // The size stays at 5 whatever contents a test hands over, so modification tests do not depend
    // on the template's size matching the local file.
    auto t = fileTemplate(name, 5, parent);
    t->identifier = ItemIdentifier(id);
    return t;
}

QString nameOf(const QJsonObject &o) { return o.value("name").toString(); }

} // namespace

// Holds the doubles and the extension under test. The helpers drive a change to its answer, and
// the script functions decide what the backend replies. Tests that must look before the answer
// arrives, or keep the clock still, call the extension directly instead of using the helpers.
class TestWrites : public QObject {
    Q_OBJECT

    FakeClock m_clock;
    // Installed as the shared random source in initTestCase, so random draws are the same in each
    // run.
    FixedRandom m_random{0};
    // Created once, because its address is put in the environment before the first extension
    // exists. init only clears its scripts and records.
    std::unique_ptr<ScriptedBackend> m_backend;
    std::unique_ptr<ExtensionFixture> m_fx;
    // Backs the in-process system's files, so it has to outlive m_system; cleanup releases them in
    // that order.
    std::unique_ptr<QTemporaryDir> m_state;
    std::shared_ptr<fp::InProcessSystem> m_system;
    std::unique_ptr<FileProviderExtension> m_ext;
    QTemporaryDir m_files;

    // Truncates on opening, so a second call with the same name replaces the bytes behind an
    // earlier URL too. The file is closed when f goes out of scope on return, which flushes the
    // bytes before the extension can read them.
    QUrl localFile(const QByteArray &bytes, const QString &name = QStringLiteral("local.bin"))
    {
        QFile f(m_files.filePath(name));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        return QUrl::fromLocalFile(f.fileName());
    }

    // Starts a creation and runs the event loop until it is answered. The answer is shared with
    // the callback, so a late second call is still counted after this function has returned. With
    // progressOut the caller gets the progress as it stands after the answer.
    std::shared_ptr<ChangeAnswer> create(const fp::ItemPtr &t, const std::optional<QUrl> &contents, bool mayExist = false,
                                         fp::ProgressPtr *progressOut = nullptr)
    {
        auto answer = std::make_shared<ChangeAnswer>();
        fp::CreateItemOptions options;
        if (mayExist)
            options |= fp::CreateItemOption::mayAlreadyExist;
        auto progress = m_ext->createItem(t, {}, contents, options, {}, recordChange(answer));
        if (progressOut)
            *progressOut = progress;
        // QVERIFY leaves its function with a plain return, which would not compile in one that
        // returns a value, hence the lambda. A timeout marks the test as failed, but the helper
        // goes on and returns an answer whose calls is still 0.
        [&] { QVERIFY(driveUntil(m_clock, [&] { return answer->calls > 0; })); }();
        return answer;
    }

    // The item describes the state after the change, base names the versions it was made on, and
    // fields says which parts of the item count. Leaving contents out while fields includes them
    // is a case of its own, tested below.
    std::shared_ptr<ChangeAnswer> modify(const fp::ItemPtr &item, const fp::ItemVersion &base, fp::ItemFields fields,
                                         const std::optional<QUrl> &contents = std::nullopt)
    {
        auto answer = std::make_shared<ChangeAnswer>();
        m_ext->modifyItem(item, base, fields, contents, {}, {}, recordChange(answer));
        [&] { QVERIFY(driveUntil(m_clock, [&] { return answer->calls > 0; })); }();
        return answer;
    }

    // Takes the extension as a parameter so that a deletion can also run on one built without a
    // manager. Besides the answer it checks the progress: one unit in total, none completed even
    // after the answer.
    std::shared_ptr<ErrorAnswer> remove(FileProviderExtension &ext, const QString &id, const fp::ItemVersion &base)
    {
        auto answer = std::make_shared<ErrorAnswer>();
        auto progress = ext.deleteItem(ItemIdentifier(id), base, {}, {}, recordError(answer));
        [&] { QCOMPARE(progress->totalUnitCount(), 1); }();
        [&] { QVERIFY(driveUntil(m_clock, [&] { return answer->calls > 0; })); }();
        // Gives a second callback or a late progress step time to arrive before the count is read;
        // callers compare the number of calls with 1.
        QTest::qWait(5);
        [&] { QCOMPARE(progress->completedUnitCount(), 0); }();
        return answer;
    }

    // Adds up comparisons as 0 or 1. Both kind and item are checked, so signals for other
    // containers do not count.
    int workingSetSignals() const
    {
        int n = 0;
        for (const auto &call : m_system->calls())
            n += call.kind == fp::ManagerCall::signalEnumerator && call.item == ItemIdentifier::workingSet();
        return n;
    }

    // Serves a listing page by page. A request without "after" yields an empty string, which
    // converts to 0 and so gets the first page. With two pages, that reply carries next {"page":
    // "1"}; the request that echoes it gets page 1, and as 2 < 2 is false no next follows and the
    // listing ends. A page number out of range gives an empty list.
    void scriptListing(const QList<QJsonArray> &pages)
    {
        m_backend->actions["list_folder"] = [pages](const QJsonObject &body) {
            const int page = body.value("after").toObject().value("page").toString().toInt();
            QJsonObject reply{{"items", pages.value(page)}};
            if (page + 1 < pages.size())
                reply.insert("next", QJsonObject{{"page", QString::number(page + 1)}});
            return ok(reply);
        };
    }

    // Answers a lookup with the first record of that id, whatever its status, so a deleted record
    // is found too. An unknown id gets 404, which makes an empty list the way to script an item
    // that is gone.
    void scriptItems(const QList<QJsonObject> &items)
    {
        m_backend->actions["get_item"] = [items](const QJsonObject &body) {
            for (const auto &i : items)
                if (i.value("id") == body.value("item_id"))
                    return ok({{"item", i}});
            return failure(404, "not_found");
        };
    }

    // Scripts the membership check that creations make before they write. Tests that need a
    // refusal or a failing check script whoami themselves, as writeGate does.
    void allowWriting(bool canWrite = true)
    {
        m_backend->actions["whoami"] = [canWrite](const QJsonObject &) {
            return ok({{"organization_id", org}, {"can_write", canWrite}, {"status", "active"}});
        };
    }

private slots:
    void initTestCase()
    {
        m_backend = std::make_unique<ScriptedBackend>();
        // The address has to be in the environment before init builds the first extension, so that
        // requests go to the stub.
        qputenv("VANTREL_API_BASE_URL", m_backend->stub.url().toString().toUtf8());
        m_clock.install();
        RandomSource::setShared(&m_random);
    }
    // m_random is a member of this object, so the shared pointer must be taken back before the
    // object is destroyed.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }
    // The order matters: the system has to be the domain service before the extension is
    // constructed, since an extension built without one has no manager.
    void init()
    {
        m_fx = std::make_unique<ExtensionFixture>(m_clock);
        m_backend->clear();
        m_clock.clearRequestedDelays();
        // A membership answer kept from an earlier row would hide the next check: rows that expect
        // exactly one whoami request would see none, and a read-only answer would block writes in
        // later tests.
        WhoamiCache::shared().clearForTesting();
        m_state = std::make_unique<QTemporaryDir>();
        m_system = std::make_shared<fp::InProcessSystem>(m_state->path());
        fp::setDomainService(m_system);
        m_system->addDomain(fp::Domain(org, QStringLiteral("Acme")), [](fp::OptionalError) {});
        m_ext = std::make_unique<FileProviderExtension>(fp::Domain(org, QStringLiteral("Acme")));
        QVERIFY(m_ext->manager());
        // Discards notices left by earlier tests, as many tests compare the exact number they
        // find.
        AppRequest::drain();
    }
    // Releases things in the reverse order of init, so the extension goes while the system, its
    // directory and the fixture still exist.
    void cleanup()
    {
        m_ext.reset();
        fp::setDomainService(nullptr);
        m_system.reset();
        m_state.reset();
        m_fx.reset();
    }

    // --- creation

    void ignoredNamesAreExcludedAtOnce()
    {
        auto answer = std::make_shared<ChangeAnswer>();
        auto progress = m_ext->createItem(fileTemplate("Thumbs.db", 3), {}, localFile("abc"), {}, {}, recordChange(answer));
        // Checked without running the event loop, so the answer has to come from within createItem
        // itself.
        QCOMPARE(answer->calls, 1);
        QVERIFY(answer->error && answer->error->is(ErrorCode::excludedFromSync));
        QVERIFY(!answer->item && !answer->fetchContent);
        // A total of 0 goes with an answer given at once: no work was started that could be
        // reported.
        QCOMPARE(progress->totalUnitCount(), 0);
        // A request sent after the answer would need the event loop to reach the stub, so the loop
        // runs briefly before the count is read.
        QTest::qWait(10);
        QCOMPARE(m_backend->stub.requestCount(), 0);

        // Another letter case is an ordinary name.
        allowWriting();
        m_backend->actions["create_folder"] = [](const QJsonObject &b) { return ok({{"item", item("t1", nameOf(b), 0, "folder")}}); };
        auto lower = create(folderTemplate("thumbs.db"), std::nullopt);
        QCOMPARE(lower->id(), QStringLiteral("t1"));
    }

    void newFolderAndFileReachTheServer()
    {
        allowWriting();
        m_backend->actions["create_folder"] = [](const QJsonObject &b) {
            // Echoes the parent that was sent, so the inner folder's record lies where the
            // template put it.
            return ok({{"item", item("d1", nameOf(b), 0, "folder", "live", b.value("parent_id").toString())}});
        };
        fp::ProgressPtr progress;
        auto top = create(folderTemplate("Plans"), std::nullopt, false, &progress);
        QVERIFY(!top->error);
        QCOMPARE(top->id(), QStringLiteral("d1"));
        QCOMPARE(progress->totalUnitCount(), 100);
        // A folder is made by a single request, and its progress stays at 0 of 100 even after
        // success. Only the upload further down moves the progress to its end.
        QCOMPARE(progress->completedUnitCount(), 0);
        auto inner = create(folderTemplate("Inner", ItemIdentifier("d1")), std::nullopt);
        QVERIFY(!inner->error);
        const auto folders = m_backend->bodies("create_folder");
        // Both forms of a top-level parent are accepted. The second half is needed because a
        // missing key reads as undefined, for which isNull() is false.
        QVERIFY(folders.at(0).value("parent_id").isNull() || !folders.at(0).contains("parent_id"));
        QCOMPARE(folders.at(1).value("parent_id"), QJsonValue("d1"));
        QCOMPARE(folders.at(1).value("name"), QJsonValue("Inner"));

        m_backend->scriptSingleUpload([](const QJsonObject &) { return ok({{"item", item("f1", "notes.txt", 11, "file", "live", "d1")}}); });
        auto file = create(fileTemplate("notes.txt", 11, ItemIdentifier("d1")), localFile("hello world"), false, &progress);
        QVERIFY2(!file->error, qPrintable(file->error ? file->error->localizedDescription() : QString()));
        QCOMPARE(file->id(), QStringLiteral("f1"));
        // The system already holds the bytes that were just uploaded, so it must not be told to
        // fetch them again.
        QVERIFY(!file->fetchContent);
        QVERIFY(!file->pending);
        const auto start = m_backend->bodies("start_upload").value(0);
        QCOMPARE(start.value("parent_id"), QJsonValue("d1"));
        QCOMPARE(start.value("name"), QJsonValue("notes.txt"));
        // This field marks an upload as new contents for an existing item, as contentSaves shows.
        // Sending it here would turn a new file into a replacement.
        QVERIFY(!start.contains("replaces_item_id"));
        QCOMPARE(m_backend->storageRequests.size(), 1);
        QCOMPARE(m_backend->storageRequests.at(0).body, QByteArray("hello world"));
        // The upload ran the request's own progress to its end.
        QVERIFY(progress->isFinished());
        QVERIFY(AppRequest::drain().isEmpty());
    }

    // Each row pairs a template with the server's listing and names the record that should be
    // adopted. Name, kind and status have to fit first; size and digest count only when contents
    // are given.
    void mayAlreadyExistAdoptsTheServersItem_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("contents"); // empty: none given
        QTest::addColumn<QList<QJsonArray>>("pages");
        QTest::addColumn<QString>("adopted"); // empty: written anew
        const QByteArray bytes("12345");
        const QString digest = sha256Hex(sha256Digest(bytes));
        // A digest of other bytes of the same length, so that only the digest can tell the two
        // contents apart.
        const QString other = sha256Hex(sha256Digest("54321"));
        using Pages = QList<QJsonArray>;
        // The file "Plans" comes first and matches by name, but it is no folder, so the search
        // goes on to "PLANS". Letter case makes no difference here, unlike for ignored names.
        QTest::newRow("folder in another letter case")
            << true << "plans" << QByteArray() << Pages{{item("x", "Plans", 5), item("d", "PLANS", 0, "folder")}} << "d";
        // The template spells the accented letter as an e plus a combining mark, the server as one
        // character. Matching needs normalization as well as case folding: comparing code points
        // would find five against four.
        QTest::newRow("decomposed and precomposed names")
            << true << QString::fromUtf8("Cafe\u0301") << QByteArray()
            << Pages{{item("d", QString::fromUtf8("caf\u00e9"), 0, "folder")}} << "d";
        QTest::newRow("a folder never matches a file")
            << false << "plans" << QByteArray() << Pages{{item("d", "Plans", 0, "folder")}} << "";
        QTest::newRow("an item that is not live never matches")
            << true << "plans" << QByteArray() << Pages{{item("d", "Plans", 0, "folder", "deleted")}} << "";
        // The first page holds no match, so the search has to follow "next" before it may decide
        // that nothing exists.
        QTest::newRow("found on a later page")
            << true << "plans" << QByteArray() << Pages{{item("a", "A", 0, "folder")}, {item("d", "Plans", 0, "folder")}} << "d";
        // The template says 5 bytes and the record 999, and it is still adopted: without contents
        // there is nothing to upload, so the size is not held against it.
        QTest::newRow("no contents: any size")
            << false << "a.txt" << QByteArray() << Pages{{item("f", "A.txt", 999)}} << "f";
        // The local file has 5 bytes, so the 6-byte record is passed over. The next one has the
        // right size and no digest to contradict it, which is enough.
        QTest::newRow("other size skipped, same size without digest adopted")
            << false << "a.txt" << bytes << Pages{{item("big", "a.txt", 6), item("f", "a.txt", 5)}} << "f";
        // An empty digest counts as no digest, not as one that differs.
        QTest::newRow("empty digest adopted")
            << false << "a.txt" << bytes << Pages{{withDigest(item("f", "a.txt", 5), "")}} << "f";
        // Hex digits are compared without regard to case; sha256Hex yields the other case than the
        // record has here.
        QTest::newRow("upper-case digest matches")
            << false << "a.txt" << bytes << Pages{{withDigest(item("f", "a.txt", 5), digest.toUpper())}} << "f";
        // The first record of the right name and size has another digest, and that ends the
        // search. The second is not considered although its digest is right, so the file is
        // uploaded anew.
        QTest::newRow("first candidate with another digest decides")
            << false << "a.txt" << bytes
            << Pages{{withDigest(item("f", "a.txt", 5), other), withDigest(item("g", "a.txt", 5), digest)}} << "";
    }
    void mayAlreadyExistAdoptsTheServersItem()
    {
        QFETCH(bool, folder);
        QFETCH(QString, name);
        QFETCH(QByteArray, contents);
        QFETCH(QList<QJsonArray>, pages);
        QFETCH(QString, adopted);
        scriptListing(pages);
        allowWriting();
        m_backend->actions["create_folder"] = [](const QJsonObject &b) { return ok({{"item", item("new", nameOf(b), 0, "folder")}}); };
        m_backend->scriptSingleUpload([](const QJsonObject &) { return ok({{"item", item("new", "a.txt")}}); });

        // Size 5 equals the length of the bytes in the rows that give contents, so template and
        // local file agree.
        const fp::ItemPtr t = folder ? fp::ItemPtr(folderTemplate(name)) : fp::ItemPtr(fileTemplate(name, 5));
        auto answer = create(t, contents.isEmpty() ? std::nullopt : std::optional<QUrl>(localFile(contents)), true);
        if (adopted.isEmpty()) {
            // Two outcomes count as not adopted: a file without contents cannot be uploaded and
            // ends in an error, while the others are written and come back as "new". In both the
            // membership check was made, so it comes before the contents are found missing.
            QVERIFY(answer->error || answer->id() == "new");
            QCOMPARE(m_backend->count("whoami"), 1);
        } else {
            QVERIFY(!answer->error);
            QCOMPARE(answer->id(), adopted);
            // An adopted item keeps the local bytes. Fetching would download what the system
            // already has.
            QVERIFY(!answer->fetchContent);
            // Adoption costs no membership check and no write.
            QCOMPARE(m_backend->count("whoami"), 0);
            QCOMPARE(m_backend->count("create_folder") + m_backend->count("start_upload"), 0);
        }
    }

    // The listing holds no item of this name, so nothing can be adopted and there are no bytes to
    // upload. The error is the system's to handle, and no notice is queued for the app.
    void fileWithoutContents()
    {
        scriptListing({{item("f", "Other.txt", 9)}});
        allowWriting();
        auto answer = create(fileTemplate("a.txt", 5), std::nullopt, true);
        QVERIFY(isCannotSynchronize(answer->error, "contents_missing"));
        QVERIFY(AppRequest::drain().isEmpty());
    }

    // Only a check that succeeds and says can_write is false stops a write. A check that fails,
    // here with 400 or 403, lets it go on, and the write's own reply then decides.
    void writeGate_data()
    {
        QTest::addColumn<StubResponse>("whoami");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("written");
        QTest::newRow("read-only user, file") << ok({{"can_write", false}}) << false << false;
        QTest::newRow("read-only user, folder") << ok({{"can_write", false}}) << true << false;
        QTest::newRow("check fails, file") << failure(400, "unknown_action") << false << true;
        QTest::newRow("check fails, folder") << failure(403, "forbidden") << true << true;
    }
    void writeGate()
    {
        QFETCH(StubResponse, whoami);
        QFETCH(bool, folder);
        QFETCH(bool, written);
        m_backend->actions["whoami"] = [whoami](const QJsonObject &) { return whoami; };
        m_backend->actions["create_folder"] = [](const QJsonObject &b) { return ok({{"item", item("d", nameOf(b), 0, "folder")}}); };
        m_backend->scriptSingleUpload([](const QJsonObject &) { return ok({{"item", item("f", "Doc.txt")}}); });
        auto answer = folder ? create(folderTemplate("Doc"), std::nullopt) : create(fileTemplate("Doc.txt", 3), localFile("abc"));
        const auto requests = AppRequest::drain();
        if (written) {
            QVERIFY(!answer->error);
            // For a file the last step of the upload is counted, so the row proves that the upload
            // ran to its end and not merely that it started.
            QCOMPARE(m_backend->count(folder ? "create_folder" : "finish_upload"), 1);
            QVERIFY(requests.isEmpty());
            return;
        }
        QVERIFY(isCannotSynchronize(answer->error, "read_only"));
        // Neither kind of write may have begun, as the refusal is decided before the first write
        // request.
        QCOMPARE(m_backend->count("create_folder") + m_backend->count("start_upload"), 0);
        // A refused folder is only reported to the system. A refused file also queues a notice
        // with its name, because its contents have not reached the server.
        if (folder) {
            QVERIFY(requests.isEmpty());
        } else {
            QCOMPARE(requests.size(), 1);
            QCOMPARE(requests.at(0).kind, AppRequest::Kind::uploadFailed);
            QCOMPARE(requests.at(0).name, std::optional<QString>("Doc.txt"));
            QCOMPARE(requests.at(0).detail, std::optional<QString>(SyncAPIError::message("read_only")));
        }
    }

    // The upload is refused with name_conflict in each row. What follows depends on whether the
    // system said the item may already exist, and on what the folder then lists.
    void nameConflicts_data()
    {
        QTest::addColumn<bool>("mayExist");
        QTest::addColumn<QJsonArray>("listing");
        QTest::addColumn<QString>("adopted");
        const QString other = sha256Hex(sha256Digest("zzz"));
        QTest::newRow("not said to exist") << false << QJsonArray{} << "";
        // The first search rejects "s" because its digest differs. After the conflict a second
        // search ignores the digest and asks only for the same size, 3 bytes on both sides, so "s"
        // is adopted after all.
        QTest::newRow("same size, other contents: adopted")
            << true << QJsonArray{withDigest(item("s", "Doc.txt", 3), other)} << "s";
        // 4 bytes against the template's 3: even the looser fallback finds nothing, and the
        // collision is reported.
        QTest::newRow("nothing of the template's size")
            << true << QJsonArray{withDigest(item("s", "Doc.txt", 4), other)} << "";
    }
    void nameConflicts()
    {
        QFETCH(bool, mayExist);
        QFETCH(QJsonArray, listing);
        QFETCH(QString, adopted);
        scriptListing({listing});
        allowWriting();
        m_backend->actions["start_upload"] = [](const QJsonObject &) { return failure(409, "name_conflict"); };
        auto answer = create(fileTemplate("Doc.txt", 3), localFile("abc"), mayExist);
        const auto requests = AppRequest::drain();
        if (!adopted.isEmpty()) {
            QVERIFY(!answer->error);
            QCOMPARE(answer->id(), adopted);
            QCOMPARE(m_backend->count("list_folder"), 2); // the search, then the fallback
            QVERIFY(requests.isEmpty());
            return;
        }
        QVERIFY(answer->error && answer->error->is(ErrorCode::filenameCollision));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::uploadFailed);
        QCOMPARE(requests.at(0).detail, std::optional<QString>(SyncAPIError::message("name_conflict")));
    }

    // The upload succeeds, but the server reports a conflict and may have stored the bytes under
    // another name. The rows settle which item is answered for the requested name, whether its
    // contents must be fetched, and how many listings that takes.
    void conflictingWrites_data()
    {
        QTest::addColumn<QJsonObject>("finish");
        QTest::addColumn<QJsonArray>("listing");
        QTest::addColumn<QString>("answered");
        QTest::addColumn<bool>("fetch");
        QTest::addColumn<int>("listings");
        const QJsonObject copy = item("copy", "Doc (conflict copy).txt", 3, "file", "live", "P");
        const QJsonObject theirs = item("theirs", "Doc.txt", 7, "file", "live", "P");
        // The reply names a live file with the requested name in the requested folder, so no
        // listing is needed. The local bytes went to the copy, hence the fetch to get the
        // winner's.
        QTest::newRow("current is the winner")
            << QJsonObject{{"item", copy}, {"conflict", true}, {"current", theirs}} << QJsonArray{} << "theirs" << true << 0;
        // Without "current" the folder is listed once. The copy is passed over because its name is
        // not "Doc.txt", and "theirs" is found.
        QTest::newRow("winner from the listing")
            << QJsonObject{{"item", copy}, {"conflict", true}} << QJsonArray{copy, theirs} << "theirs" << true << 1;
        // The uploaded record already has the requested name and is listed before the other one,
        // so it is its own winner. Its bytes are the local ones and nothing is fetched.
        QTest::newRow("the record itself comes first")
            << QJsonObject{{"item", item("mine", "Doc.txt", 3, "file", "live", "P")}, {"conflict", true}}
            << QJsonArray{item("mine", "Doc.txt", 3, "file", "live", "P"), theirs} << "mine" << false << 1;
        // The record ended up in Q although P was asked for. It is answered as it stands, without
        // a listing, and the "current" item in P is not used.
        QTest::newRow("record in another folder")
            << QJsonObject{{"item", item("copy", "Doc.txt", 3, "file", "live", "Q")}, {"conflict", true}, {"current", theirs}}
            << QJsonArray{} << "copy" << false << 0;
        // A folder cannot stand in for a file, so "current" is set aside and the folder is listed.
        // The empty listing gives no winner either, and the uploaded copy is answered.
        QTest::newRow("a folder current is no winner")
            << QJsonObject{{"item", copy}, {"conflict", true}, {"current", item("dir", "Doc.txt", 0, "folder", "live", "P")}}
            << QJsonArray{} << "copy" << false << 1;
    }
    void conflictingWrites()
    {
        QFETCH(QJsonObject, finish);
        QFETCH(QJsonArray, listing);
        QFETCH(QString, answered);
        QFETCH(bool, fetch);
        QFETCH(int, listings);
        scriptListing({listing});
        allowWriting();
        m_backend->scriptSingleUpload([finish](const QJsonObject &) { return ok(finish); });
        auto answer = create(fileTemplate("Doc.txt", 3, ItemIdentifier("P")), localFile("abc"));
        QVERIFY(!answer->error);
        QCOMPARE(answer->id(), answered);
        QCOMPARE(answer->fetchContent, fetch);
        QCOMPARE(m_backend->count("list_folder"), listings);
    }

    // Fixes the exact code the system gets for each failure, and whether the app is told as well.
    // A missing item and paused uploads queue a notice; a signed-out session and an unreachable
    // server do not.
    void creationFailuresAreMapped_data()
    {
        QTest::addColumn<StubResponse>("start");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("notice");
        QTest::newRow("item gone") << failure(404, "not_found") << -1005 << true;
        QTest::newRow("payment") << failure(402, "uploads_paused") << -2005 << true;
        QTest::newRow("signed out") << failure(401, "unauthorized") << -1000 << false;
        QTest::newRow("unreachable") << StubResponse::dropped() << -1004 << false;
    }
    void creationFailuresAreMapped()
    {
        QFETCH(StubResponse, start);
        QFETCH(int, code);
        QFETCH(bool, notice);
        allowWriting();
        m_backend->actions["start_upload"] = [start](const QJsonObject &) { return start; };
        auto answer = create(fileTemplate("Doc.txt", 3), localFile("abc"));
        QVERIFY(answer->error);
        QCOMPARE(answer->error->code(), code);
        QCOMPARE(AppRequest::drain().size(), notice ? 1 : 0);
    }

    // A session expired less than the renewal rule's wait is refused by the server, and
    // nothing else may tell the system when it can be renewed: the extension says the error is
    // resolved at that moment, and not before.
    void refusalForAnExpiredSessionIsResolvedWhenItCanBeRenewed()
    {
        // The override is global state of the session store. The scope guard takes it back even
        // when a failing check returns early, so later tests do not run with it.
        SessionStore::shared().setAppExtensionForTesting(true);
        auto restore = qScopeGuard([] { SessionStore::shared().setAppExtensionForTesting(std::nullopt); });
        // Dereferenced without a check, so the fixture must have stored a session before this
        // point.
        StoredSession expired = *SessionStore::shared().loadSession();
        expired.expiresAt = m_clock.now().addSecs(-60);
        SessionStore::shared().saveSession(expired);
        allowWriting();
        m_backend->actions["create_folder"] = [](const QJsonObject &) { return failure(401, "invalid_token"); };
        // Counts only signals for this domain and this error code, so that other resolved errors
        // cannot satisfy the test.
        auto resolved = [this] {
            int n = 0;
            for (const auto &call : m_system->calls())
                n += call.kind == fp::ManagerCall::signalErrorResolved && call.domainIdentifier == org
                    && call.errorCode == int(ErrorCode::notAuthenticated);
            return n;
        };
        // Refused at once, and again meanwhile, which arms nothing more; the clock moves only here.
        for (int i = 0; i < 2; ++i) {
            auto answer = std::make_shared<ChangeAnswer>();
            // Called directly and awaited with QTRY, not through create(): that helper passes the
            // fake clock to driveUntil, and here the clock may move only where the test says so.
            m_ext->createItem(folderTemplate("Reports"), {}, std::nullopt, {}, {}, recordChange(answer));
            QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, 20000);
            QVERIFY(answer->error && answer->error->is(ErrorCode::notAuthenticated));
        }
        QTest::qWait(20);
        // The session expired 60 s before the clock's start. After 59,999 ms it has been expired
        // for 119,999 ms and no signal may have come; the next millisecond makes it 120 s and has
        // to bring exactly one.
        m_clock.advance(Millis(59999));
        QTest::qWait(20);
        QCOMPARE(resolved(), 0);
        m_clock.advance(Millis(1));
        QTRY_COMPARE_WITH_TIMEOUT(resolved(), 1, 10000);
        // Ten more minutes show that the second refusal armed no timer of its own and that the
        // signal does not repeat.
        m_clock.advance(Millis(600000));
        QTest::qWait(20);
        QCOMPARE(resolved(), 1);
    }

    void cancellingACreationStillAnswersOnce()
    {
        allowWriting();
        m_backend->actions["start_upload"] = [](const QJsonObject &) { return StubResponse::dropped(); };
        auto answer = std::make_shared<ChangeAnswer>();
        auto progress = m_ext->createItem(fileTemplate("Doc.txt", 3), {}, localFile("abc"), {}, {}, recordChange(answer));
        // The fake clock stands still, so the dropped first attempt cannot be retried yet:
        // the cancellation meets that attempt or its back-off, never a later one. (The stub
        // may count that one attempt more than once: the network layer resends a request
        // whose connection closed unanswered.)
        QTRY_VERIFY_WITH_TIMEOUT(m_backend->count("start_upload") >= 1, 30000);
        // The progress is needed before the answer arrives, which is why this test does not use
        // create().
        progress->cancel();
        QVERIFY(driveUntil(m_clock, [&] { return answer->calls > 0; }));
        // Leaves time for a second answer, such as one from the cancelled attempt ending after the
        // cancellation was already reported.
        QTest::qWait(20);
        QCOMPARE(answer->calls, 1);
        QVERIFY(answer->error);
        QVERIFY(m_backend->count("start_upload") < SyncAPI::maxAttempts);
    }

    // --- modification

    void changesOfOtherFieldsAreAnsweredAtOnce()
    {
        auto mine = changed("f1", "A.txt");
        auto answer = std::make_shared<ChangeAnswer>();
        auto progress = m_ext->modifyItem(mine, {"c", "1.ready.1"}, ItemField::contentModificationDate | ItemField::creationDate,
                                          std::nullopt, {}, {}, recordChange(answer));
        QCOMPARE(answer->calls, 1);
        // Compares pointers: the very item that was passed in comes back, not a copy or a record
        // from the server. Dates are not sent, so the change simply counts as done.
        QCOMPARE(answer->item.get(), mine.get());
        QVERIFY(!answer->error && !answer->fetchContent && !answer->pending);
        QCOMPARE(progress->totalUnitCount(), 0);
        QTest::qWait(10);
        QCOMPARE(m_backend->stub.requestCount(), 0);
    }

    // An item renamed to a name that never syncs is excluded at once, as a new one would be;
    // a move that keeps an ordinary name is sent as it is.
    void renameToAnIgnoredName()
    {
        auto folder = folderTemplate("cache.tmp");
        folder->identifier = ItemIdentifier("d1");
        // A file and a folder take the same path here: both are judged by their new name before
        // any request is made.
        for (const fp::ItemPtr &item : {fp::ItemPtr(changed("f1", "~$Budget.xlsx")), fp::ItemPtr(folder)}) {
            auto answer = std::make_shared<ChangeAnswer>();
            m_ext->modifyItem(item, {"abc", "4.ready.2"}, ItemField::filename, std::nullopt, {}, {}, recordChange(answer));
            QCOMPARE(answer->calls, 1);
            QVERIFY(answer->error && answer->error->is(ErrorCode::excludedFromSync));
            QVERIFY(!answer->item);
        }
        QTest::qWait(10);
        QCOMPARE(m_backend->stub.requestCount(), 0);

        m_backend->actions["rename_move"] = [](const QJsonObject &b) {
            return ok({{"item", withVersion(item("f1", "A.txt"), 5)}});
        };
        // Only the parent is marked as changed, so this shows that the early name check lets an
        // ordinary move through to the server.
        auto moved = modify(changed("f1", "A.txt", ItemIdentifier("Q")), {"abc", "4.ready.2"}, ItemField::parentItemIdentifier);
        QVERIFY(!moved->error);
        QCOMPARE(m_backend->count("rename_move"), 1);
    }

    // Each row names the fields marked as changed and the exact body expected. The base version is
    // 4 throughout, the leading number of "4.ready.2".
    void renamesAndMoves_data()
    {
        QTest::addColumn<QString>("parent");   // after the change; "root" for the top
        QTest::addColumn<int>("fields");
        QTest::addColumn<QJsonObject>("sent"); // what rename_move carries besides the id
        QTest::newRow("rename") << "P" << int(ItemField::filename) << QJsonObject{{"name", "B.txt"}, {"base_version", 4}};
        QTest::newRow("move into a folder")
            << "Q" << int(ItemField::parentItemIdentifier) << QJsonObject{{"parent_id", "Q"}, {"base_version", 4}};
        // The top level has no id to send, so a flag takes the place of parent_id.
        QTest::newRow("move to the top")
            << "root" << int(ItemField::parentItemIdentifier) << QJsonObject{{"to_root", true}, {"base_version", 4}};
        // Name and parent go out in a single request. The date is marked as changed too but must
        // not appear in the body.
        QTest::newRow("both, and a date") << "Q" << int(ItemField::filename | ItemField::parentItemIdentifier | ItemField::contentModificationDate)
                                          << QJsonObject{{"name", "B.txt"}, {"parent_id", "Q"}, {"base_version", 4}};
    }
    void renamesAndMoves()
    {
        QFETCH(QString, parent);
        QFETCH(int, fields);
        QFETCH(QJsonObject, sent);
        m_backend->actions["rename_move"] = [](const QJsonObject &b) {
            // A plain move sends no name, and the reply then keeps the old one, as a server would.
            return ok({{"item", withVersion(item("f1", b.value("name").toString("A.txt")), 5)}});
        };
        const auto p = parent == "root" ? ItemIdentifier::rootContainer() : ItemIdentifier(parent);
        auto answer = modify(changed("f1", "B.txt", p), {"abc", "4.ready.2"}, fp::ItemFields(fields));
        QVERIFY(!answer->error);
        QCOMPARE(answer->id(), QStringLiteral("f1"));
        // The reply sets version 5 and no separate content version, and both numbers of the
        // resulting metadata version are 5.
        QCOMPARE(answer->item->itemVersion().metadataVersion, QByteArray("5.ready.5"));
        QCOMPARE(m_backend->count("rename_move"), 1);
        QJsonObject body = m_backend->bodies("rename_move").at(0);
        QCOMPARE(body.value("item_id"), QJsonValue("f1"));
        // Removes what does not depend on the kind of change, so the rest can be compared as a
        // whole. A surplus field then fails too, such as a name sent along with a plain move.
        for (const char *k : {"action", "organization_id", "item_id", "device_name"})
            body.remove(k);
        QCOMPARE(body, sent);
        // The base version was read from the metadata version, so no lookup is spent on it.
        QCOMPARE(m_backend->count("get_item"), 0);
    }

    void baseVersionWithoutANumberIsLookedUp()
    {
        scriptItems({withVersion(item("f1", "A.txt"), 9)});
        m_backend->actions["rename_move"] = [](const QJsonObject &b) { return ok({{"item", item("f1", b.value("name").toString())}}); };
        // "root" contains no number, so the extension has to ask the server for the item and uses
        // the version found there, 9.
        auto answer = modify(changed("f1", "B.txt"), {"abc", "root"}, ItemField::filename);
        QVERIFY(!answer->error);
        QCOMPARE(m_backend->bodies("rename_move").at(0).value("base_version"), QJsonValue(9));
    }

    // An upload carries the new name itself. A separate rename follows only if the record that
    // comes back still has another name, so the usual save with a rename costs no extra request.
    void contentSaves_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<int>("fields");
        QTest::addColumn<QString>("uploadedName"); // the name the upload's record has
        QTest::addColumn<int>("renames");
        QTest::newRow("plain save") << "A.txt" << int(ItemField::contents) << "A.txt" << 0;
        QTest::newRow("save and rename, taken by the upload")
            << "B.txt" << int(ItemField::contents | ItemField::filename) << "B.txt" << 0;
        // The upload returns "A.txt" although "B.txt" was sent, so one rename_move has to follow,
        // based on version 8 from the upload and not on 7, which the upload has made stale.
        QTest::newRow("save and rename, still differs")
            << "B.txt" << int(ItemField::contents | ItemField::filename) << "A.txt" << 1;
    }
    void contentSaves()
    {
        QFETCH(QString, newName);
        QFETCH(int, fields);
        QFETCH(QString, uploadedName);
        QFETCH(int, renames);
        m_backend->scriptSingleUpload([uploadedName](const QJsonObject &) {
            return ok({{"item", withVersion(item("f1", uploadedName, 3, "file", "live", "P"), 8, 8)}});
        });
        m_backend->actions["rename_move"] = [](const QJsonObject &b) {
            return ok({{"item", withVersion(item("f1", b.value("name").toString(), 3, "file", "live", "P"), 9, 8)}});
        };
        auto answer = modify(changed("f1", newName, ItemIdentifier("P")), {"abc", "7.ready.6"}, fp::ItemFields(fields),
                             localFile("new"));
        QVERIFY(!answer->error);
        QVERIFY(!answer->fetchContent);
        QCOMPARE(answer->item->filename(), newName);
        const auto start = m_backend->bodies("start_upload").value(0);
        // Names the item whose contents are replaced; without it the upload would be a new file,
        // as in newFolderAndFileReachTheServer.
        QCOMPARE(start.value("replaces_item_id"), QJsonValue("f1"));
        // "7.ready.6" holds two numbers. A rename is based on the first, a save on the last, so a
        // file that was only renamed elsewhere does not make the save conflict.
        QCOMPARE(start.value("base_version"), QJsonValue(6)); // the content version
        QCOMPARE(start.value("name"), QJsonValue(newName));
        QCOMPARE(start.value("parent_id"), QJsonValue("P"));
        QCOMPARE(m_backend->count("rename_move"), renames);
        if (renames)
            QCOMPARE(m_backend->bodies("rename_move").at(0).value("base_version"), QJsonValue(8)); // the upload's version
    }

    // Here the metadata version lacks the content version at its end, so the item is looked up.
    // The record has version 9, content version 5 and digest "d1g"; the base's content version
    // decides whether that record can be relied on.
    void contentBaseFromTheServer_data()
    {
        QTest::addColumn<QByteArray>("contentVersion");
        QTest::addColumn<QByteArray>("metadataVersion");
        QTest::addColumn<int>("expected");
        // The base's content version equals the record's digest, so the local change was made on
        // these very bytes and 5 is the right base.
        QTest::newRow("digest matches: record's content version") << QByteArray("d1g") << QByteArray("7.ready") << 5;
        // The server has other bytes than the change was made on. Using 5 would claim they had
        // been seen, so the base's own number 7 is sent.
        QTest::newRow("digest differs: base's number") << QByteArray("other") << QByteArray("7.ready") << 7;
        // With neither a matching digest nor a number to fall back on, the record's content
        // version is what remains.
        QTest::newRow("no number at all: record's content version") << QByteArray("other") << QByteArray("x") << 5;
    }
    void contentBaseFromTheServer()
    {
        QFETCH(QByteArray, contentVersion);
        QFETCH(QByteArray, metadataVersion);
        QFETCH(int, expected);
        scriptItems({withDigest(withVersion(item("f1", "A.txt"), 9, 5), "d1g")});
        m_backend->scriptSingleUpload([](const QJsonObject &) { return ok({{"item", item("f1", "A.txt")}}); });
        auto answer = modify(changed("f1", "A.txt"), {contentVersion, metadataVersion}, ItemField::contents, localFile("x"));
        QVERIFY(!answer->error);
        QCOMPARE(m_backend->bodies("start_upload").value(0).value("base_version"), QJsonValue(expected));
    }

    // A save that loses to another writer is stored as a copy. The item being modified must then
    // be answered with the server's version, not with the copy.
    void conflictingContentSaves_data()
    {
        QTest::addColumn<QJsonObject>("finish");
        QTest::addColumn<QString>("answered"); // empty: noSuchItem
        const QJsonObject copy = item("copy", "A (conflict copy).txt");
        // "f1" is answered under the server's name, not the requested "Renamed.txt", and its
        // contents are fetched because the local bytes went into the copy.
        QTest::newRow("live current") << QJsonObject{{"item", copy}, {"conflict", true}, {"current", item("f1", "Theirs.txt")}}
                                      << "f1";
        // Without "current" the item is looked up by id. The record found is deleted, so the item
        // no longer exists for the system, and a notice tells of the failed upload.
        QTest::newRow("looked up, gone") << QJsonObject{{"item", copy}, {"conflict", true}} << "";
    }
    void conflictingContentSaves()
    {
        QFETCH(QJsonObject, finish);
        QFETCH(QString, answered);
        scriptItems({item("f1", "A.txt", 5, "file", "deleted")});
        m_backend->scriptSingleUpload([finish](const QJsonObject &) { return ok(finish); });
        auto answer = modify(changed("f1", "Renamed.txt"), {"abc", "4.ready.4"}, ItemField::contents | ItemField::filename,
                             localFile("mine"));
        QCOMPARE(m_backend->count("rename_move"), 0); // nothing more is sent after a conflict
        const auto requests = AppRequest::drain();
        if (!answered.isEmpty()) {
            QVERIFY(!answer->error);
            QCOMPARE(answer->id(), answered);
            QCOMPARE(answer->item->filename(), QStringLiteral("Theirs.txt"));
            QVERIFY(answer->fetchContent);
            QVERIFY(requests.isEmpty());
            return;
        }
        QVERIFY(answer->error && answer->error->is(ErrorCode::noSuchItem));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::uploadFailed);
        QCOMPARE(requests.at(0).detail, std::optional<QString>(SyncAPIError::message("not_found")));
    }

    // A version conflict brings the current version along, and the change is sent once more on
    // that base. A second conflict ends the matter, so two clients cannot keep each other
    // retrying.
    void versionConflictIsRetriedOnce_data()
    {
        QTest::addColumn<bool>("secondConflicts");
        QTest::newRow("retry succeeds") << false;
        QTest::newRow("second conflict") << true;
    }
    void versionConflictIsRetriedOnce()
    {
        QFETCH(bool, secondConflicts);
        m_backend->actions["rename_move"] = [&](const QJsonObject &b) {
            // The first request is based on 4 and conflicts with current version 7. The second is
            // based on 7 and succeeds, unless the row wants a conflict again.
            if (b.value("base_version") == QJsonValue(4) || secondConflicts)
                return StubResponse::json(409, QJsonObject{{"error", "version_conflict"},
                                                           {"current", withVersion(item("f1", "A.txt"), 7)}});
            return ok({{"item", withVersion(item("f1", "B.txt"), 8)}});
        };
        auto answer = modify(changed("f1", "B.txt"), {"abc", "4.ready.4"}, ItemField::filename);
        const auto sent = m_backend->bodies("rename_move");
        // Two requests in both rows: the retry takes place, and a second conflict does not lead to
        // a third.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(1).value("base_version"), QJsonValue(7));
        QCOMPARE(sent.at(1).value("name"), QJsonValue("B.txt"));
        if (secondConflicts) {
            QVERIFY(isCannotSynchronize(answer->error, "version_conflict"));
        } else {
            QVERIFY(!answer->error);
            QCOMPARE(answer->item->filename(), QStringLiteral("B.txt"));
        }
        // Even the final conflict goes only to the system as an error; the app gets no notice of
        // it.
        QVERIFY(AppRequest::drain().isEmpty());
    }

    // A refused rename is reported as a success that carries the server's item, so the system
    // takes the old name back. That needs the item from get_item; when it cannot be had, the
    // refusal itself is the answer.
    void refusedRenameIsUndone_data()
    {
        QTest::addColumn<bool>("serverHasIt");
        QTest::newRow("server's item answers") << true;
        QTest::newRow("item cannot be fetched") << false;
    }
    void refusedRenameIsUndone()
    {
        QFETCH(bool, serverHasIt);
        scriptItems(serverHasIt ? QList<QJsonObject>{item("f1", "A.txt")} : QList<QJsonObject>{});
        m_backend->actions["rename_move"] = [](const QJsonObject &) { return failure(403, "not_allowed"); };
        auto answer = modify(changed("f1", "B.txt"), {"abc", "4.ready.4"}, ItemField::filename);
        const auto requests = AppRequest::drain();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::changeRefused);
        // The notice names the item as the user renamed it, not as the server still calls it.
        QCOMPARE(requests.at(0).name, std::optional<QString>("B.txt"));
        QCOMPARE(requests.at(0).detail, std::optional<QString>(SyncAPIError::message("not_allowed")));
        if (serverHasIt) {
            QVERIFY(!answer->error);
            QCOMPARE(answer->item->filename(), QStringLiteral("A.txt"));
            // Only the name was refused. The contents are unchanged and need no download.
            QVERIFY(!answer->fetchContent);
        } else {
            QVERIFY(isCannotSynchronize(answer->error, "not_allowed"));
        }
    }

    void refusedContentChangeIsNotUndone()
    {
        m_backend->actions["start_upload"] = [](const QJsonObject &) { return failure(403, "not_allowed"); };
        auto answer = modify(changed("f1", "B.txt"), {"abc", "4.ready.4"}, ItemField::contents | ItemField::filename,
                             localFile("x"));
        // Unlike a refused rename this must stay an error: a success with the server's item would
        // pass for a save of bytes the server never took.
        QVERIFY(isCannotSynchronize(answer->error, "not_allowed"));
        QCOMPARE(m_backend->count("rename_move"), 0);
        const auto requests = AppRequest::drain();
        QCOMPARE(requests.size(), 1);
        // With contents involved the notice is about a failed upload, not a refused change, even
        // though a rename was asked for as well.
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::uploadFailed);
    }

    // Saying the contents changed without giving them is an error, never a success that
    // would leave the server without the new bytes.
    void contentsChangeWithoutAFileFails()
    {
        // A rename is scripted to succeed, so a version that sent just the name would get an
        // answer without an error. The empty request list below shows that not even that half goes
        // out.
        m_backend->actions["rename_move"] = [](const QJsonObject &b) { return ok({{"item", item("f1", b.value("name").toString())}}); };
        auto answer = modify(changed("f1", "B.txt"), {"abc", "4.ready.4"}, ItemField::contents | ItemField::filename);
        QVERIFY(isCannotSynchronize(answer->error, "contents_missing"));
        QVERIFY(!answer->item);
        QCOMPARE(m_backend->seen.size(), 0);
        QVERIFY(AppRequest::drain().isEmpty());
    }

    // --- deletion

    void deletionAnswers_data()
    {
        QTest::addColumn<StubResponse>("answer");
        QTest::addColumn<bool>("rejected");
        QTest::addColumn<QString>("notice"); // the refused-change name, empty for none
        QTest::addColumn<QString>("detailCode");
        QTest::addColumn<int>("error");      // 0: answered as done
        // An empty object leaves "current" out, so a row can have a conflict that does not say
        // what the server holds now.
        auto conflict = [](const QJsonObject &current) {
            QJsonObject body{{"error", "version_conflict"}};
            if (!current.isEmpty())
                body.insert("current", current);
            return StubResponse::json(409, body);
        };
        QTest::newRow("done") << ok({{"deleted", 1}}) << false << "" << "" << 0;
        // The status alone decides here, whatever the code says: an item that is already gone is
        // as good as deleted.
        QTest::newRow("already gone") << failure(404, "whatever") << false << "" << "" << 0;
        // A version conflict keeps the item without a notice, as nobody refused the deletion; the
        // item has merely changed in the meantime.
        QTest::newRow("version conflict, no current") << conflict({}) << true << "" << "" << 0;
        QTest::newRow("version conflict, live current") << conflict(item("f1", "Server.txt")) << true << "" << "" << 0;
        // The item the conflict reports is itself deleted, so the aim is reached and nothing is
        // rejected.
        QTest::newRow("version conflict, deleted current")
            << conflict(item("f1", "Server.txt", 5, "file", "deleted")) << false << "" << "" << 0;
        QTest::newRow("folder changed") << failure(409, "folder_changed") << true << "Server.txt" << "folder_changed" << 0;
        QTest::newRow("read only") << failure(403, "read_only") << true << "Server.txt" << "read_only" << 0;
        // This row and the next two carry different codes for a folder that is not empty, each
        // with another status. They are treated alike, so the code counts and not the status.
        QTest::newRow("folder not empty, 400") << failure(400, "folder_not_empty_of_others") << true << "Server.txt"
                                               << "folder_not_empty_of_others" << 0;
        QTest::newRow("not empty of others, 409") << failure(409, "not_empty_others") << true << "Server.txt"
                                                  << "not_empty_others" << 0;
        QTest::newRow("directory not empty, 422") << failure(422, "directory_not_empty") << true << "Server.txt"
                                                  << "directory_not_empty" << 0;
        // Ends in a known code but is not one. Codes must not be matched by searching inside them,
        // so this stays an ordinary error.
        QTest::newRow("code merely containing one") << failure(400, "x_directory_not_empty") << false << "" << "" << -2005;
        QTest::newRow("name conflict") << failure(409, "name_conflict") << false << "" << "" << -1001;
        // Here the status does matter: version_conflict is taken for a conflict only with 409.
        QTest::newRow("version conflict with status 400") << failure(400, "version_conflict") << false << "" << "" << -2005;
        QTest::newRow("signed out") << failure(401, "unauthorized") << false << "" << "" << -1000;
    }
    void deletionAnswers()
    {
        QFETCH(StubResponse, answer);
        QFETCH(bool, rejected);
        QFETCH(QString, notice);
        QFETCH(QString, detailCode);
        QFETCH(int, error);
        // A deletion request has only an id, so the name shown in a notice is looked up; that is
        // where "Server.txt" comes from.
        scriptItems({item("f1", "Server.txt")});
        m_backend->actions["delete"] = [answer](const QJsonObject &) { return answer; };
        auto done = remove(*m_ext, "f1", {"abc", "3.ready.3"});
        QCOMPARE(done->calls, 1);
        if (error) {
            QVERIFY(done->error);
            QCOMPARE(done->error->code(), error);
        } else {
            QVERIFY(!done->error);
        }
        QCOMPARE(m_backend->bodies("delete").at(0).value("base_version"), QJsonValue(3));
        // The system gets no error for a rejected deletion. The refusal is kept in SyncState
        // instead, and the working set is signalled once; an error or a completed deletion leaves
        // neither trace.
        QCOMPARE(SyncState::rejectedDeletes(org), rejected ? QStringList{"f1"} : QStringList{});
        QCOMPARE(workingSetSignals(), rejected ? 1 : 0);
        const auto requests = AppRequest::drain();
        QCOMPARE(requests.size(), notice.isEmpty() ? 0 : 1);
        if (!notice.isEmpty()) {
            QCOMPARE(requests.at(0).kind, AppRequest::Kind::changeRefused);
            QCOMPARE(requests.at(0).name, std::optional<QString>(notice));
            QCOMPARE(requests.at(0).detail, std::optional<QString>(SyncAPIError::message(detailCode)));
        }
    }

    // A file whose version moved on without new bytes (renamed or re-tiered elsewhere) is
    // deleted against the server's version, once; new bytes from elsewhere are never deleted.
    void deletionAfterAVersionMovedWithoutNewBytes_data()
    {
        QTest::addColumn<QString>("base");       // the metadata version the deletion was made on
        QTest::addColumn<QJsonObject>("current"); // the conflict's current item
        QTest::addColumn<bool>("retried");
        QTest::addColumn<bool>("secondConflict");
        QTest::addColumn<bool>("rejected");
        // The digest "abc" equals the content version the deletion is based on, which lets the
        // rows without a content version tell whether the bytes are the same.
        const QJsonObject file = withDigest(item("f1", "draft.txt~"), "abc");
        // The base "3.ready.3" and the current item both have content version 3. Only the version
        // moved, from 3 to 7, so the deletion is repeated with 7.
        QTest::newRow("same content version") << "3.ready.3" << withVersion(file, 7, 3) << true << false << false;
        QTest::newRow("same content version, conflict again") << "3.ready.3" << withVersion(file, 7, 3) << true << true << true;
        // Content version 6 against 3 means new bytes from elsewhere, so the first conflict is
        // final and the item stays.
        QTest::newRow("other content version") << "3.ready.3" << withVersion(file, 7, 6) << false << false << true;
        // "3" has no content version to compare, so the digest takes its place: "abc" on both
        // sides permits the retry.
        QTest::newRow("no content version, same digest") << "3" << withVersion(file, 7) << true << false << false;
        QTest::newRow("no content version, other digest")
            << "3" << withVersion(withDigest(file, "def"), 7) << false << false << true;
        // A folder is not retried even though the content versions agree, as they say nothing
        // about what was put into it.
        QTest::newRow("a folder") << "3.ready.3" << withVersion(item("f1", "Old", 0, "folder"), 7, 3) << false << false << true;
    }
    void deletionAfterAVersionMovedWithoutNewBytes()
    {
        QFETCH(QString, base);
        QFETCH(QJsonObject, current);
        QFETCH(bool, retried);
        QFETCH(bool, secondConflict);
        QFETCH(bool, rejected);
        scriptItems({current});
        // The counter is shared because the handler captures by value and its copies have to count
        // together.
        auto calls = std::make_shared<int>(0);
        m_backend->actions["delete"] = [calls, current, secondConflict](const QJsonObject &) {
            if ((*calls)++ == 0 || secondConflict)
                return StubResponse::json(409, QJsonObject{{"error", "version_conflict"}, {"current", current}});
            return ok({{"deleted", 1}});
        };
        auto done = remove(*m_ext, "f1", {"abc", base.toUtf8()});
        QCOMPARE(done->calls, 1);
        QVERIFY(!done->error);
        const auto bodies = m_backend->bodies("delete");
        // With secondConflict the server would refuse forever, so a total of 2 also proves that
        // there is no third attempt.
        QCOMPARE(bodies.size(), retried ? 2 : 1);
        QCOMPARE(bodies.at(0).value("base_version"), QJsonValue(3));
        if (retried)
            QCOMPARE(bodies.at(1).value("base_version"), QJsonValue(7));
        QCOMPARE(SyncState::rejectedDeletes(org), rejected ? QStringList{"f1"} : QStringList{});
        QCOMPARE(workingSetSignals(), rejected ? 1 : 0);
    }

    // With the item's name unknown, the notice falls back on a general phrase. The code picks it:
    // folder_changed can only concern a folder, anything else is called an item.
    void refusalNamesFallBack_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("name");
        QTest::newRow("folder") << "folder_changed" << 409 << "This folder";
        QTest::newRow("item") << "not_allowed" << 403 << "This item";
    }
    void refusalNamesFallBack()
    {
        QFETCH(QString, code);
        QFETCH(int, status);
        QFETCH(QString, name);
        scriptItems({});
        m_backend->actions["delete"] = [=](const QJsonObject &) { return failure(status, code.toUtf8().constData()); };
        auto done = remove(*m_ext, "f1", {"abc", "3.ready.3"});
        QVERIFY(!done->error);
        const auto requests = AppRequest::drain();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).name, std::optional<QString>(name));
    }

    // seen_seq tells the server how far the client had seen when it deleted a folder. It is the
    // number after the colon of the stored cursor, 57 in "7:57".
    void seenSequenceGoesWithFoldersOnly_data()
    {
        QTest::addColumn<QString>("cursor");  // empty: none stored
        QTest::addColumn<QString>("kind");    // empty: the lookup fails
        QTest::addColumn<int>("seen");        // -1: not sent
        QTest::addColumn<int>("lookups");
        QTest::newRow("folder") << "7:57" << "folder" << 57 << 1;
        // The lookup is made because the extension cannot know the kind beforehand; once it turns
        // out to be a file, the number is left out.
        QTest::newRow("file") << "7:57" << "file" << -1 << 1;
        // Without a usable cursor there is nothing to send, so the lookup is saved as well. The
        // same holds for "7:x" in the next row.
        QTest::newRow("no cursor") << "" << "folder" << -1 << 0;
        QTest::newRow("cursor without a number") << "7:x" << "folder" << -1 << 0;
        // A failed lookup does not stop the deletion. It goes out without the number.
        QTest::newRow("lookup fails") << "7:57" << "" << -1 << 1;
    }
    void seenSequenceGoesWithFoldersOnly()
    {
        QFETCH(QString, cursor);
        QFETCH(QString, kind);
        QFETCH(int, seen);
        QFETCH(int, lookups);
        if (!cursor.isEmpty())
            SyncState::setWorkingSetCursor(cursor, org);
        if (kind.isEmpty())
            m_backend->actions["get_item"] = [](const QJsonObject &) { return failure(403, "forbidden"); };
        else
            scriptItems({item("d1", "Dir", 0, kind)});
        m_backend->actions["delete"] = [](const QJsonObject &) { return ok({{"deleted", 1}}); };
        // The base's content version is "folder" in each row, the file row included, yet the
        // lookup still takes place. The kind is taken from the server's record, not from the base.
        auto done = remove(*m_ext, "d1", {"folder", "3.ready.3"});
        QVERIFY(!done->error);
        const auto body = m_backend->bodies("delete").at(0);
        // Checks that the key is absent, not just empty, when no number is expected.
        QCOMPARE(body.contains("seen_seq"), seen >= 0);
        if (seen >= 0)
            QCOMPARE(body.value("seen_seq"), QJsonValue(seen));
        QCOMPARE(m_backend->count("get_item"), lookups);
    }

    // The base "root" holds no version number, so the item is looked up first. If it is found, its
    // version 11 goes into the request; if it is gone, the deletion counts as done and no request
    // is sent.
    void deletionBaseLookedUp_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("found") << true;
        QTest::newRow("gone") << false;
    }
    void deletionBaseLookedUp()
    {
        QFETCH(bool, exists);
        scriptItems(exists ? QList<QJsonObject>{withVersion(item("f1", "A.txt"), 11)} : QList<QJsonObject>{});
        m_backend->actions["delete"] = [](const QJsonObject &) { return ok({{"deleted", 1}}); };
        auto done = remove(*m_ext, "f1", {"abc", "root"});
        QVERIFY(!done->error);
        QCOMPARE(m_backend->count("delete"), exists ? 1 : 0);
        if (exists)
            QCOMPARE(m_backend->bodies("delete").at(0).value("base_version"), QJsonValue(11));
    }

    void refusalWithoutAManagerIsStillRecorded()
    {
        // Withdraws the service before building a second extension, which therefore gets no
        // manager. m_system itself stays alive, so its recorded calls can still be read below.
        fp::setDomainService(nullptr);
        FileProviderExtension bare(fp::Domain(org, QStringLiteral("Acme")));
        QVERIFY(!bare.manager());
        scriptItems({item("f1", "A.txt")});
        m_backend->actions["delete"] = [](const QJsonObject &) { return failure(403, "read_only"); };
        auto done = remove(bare, "f1", {"abc", "3.ready.3"});
        QVERIFY(!done->error);
        // The refusal is recorded although nobody can be signalled, so it is not lost with the
        // missing manager.
        QCOMPARE(SyncState::rejectedDeletes(org), QStringList{"f1"});
        QCOMPARE(workingSetSignals(), 0);
    }
};

// Supplies the program's entry point for the test class. The moc file has to be included here
// because the class with Q_OBJECT is declared in this source file and not in a header.
VT_TEST_MAIN(TestWrites)
#include "tst_extension_writes.moc"

// The extension against the development backend: the calls the system would make, and what
// the server and the app then see.
#include "session/AppRequest.h"
#include "tests/devbackend/BackendHarness.h"
#include "extension/ExtensionLoop.h"
#include "tests/extension/ExtensionTestSupport.h"
#include "extension/FileProviderEnumerator.h"
#include "extension/FileProviderExtension.h"
#include "net/HttpClient.h"
#include "fileprovider/InProcessSystem.h"
#include "session/SessionStore.h"
#include "session/SharedConfig.h"
#include "extension/SyncState.h"
#include "tests/support/TestMain.h"
#include "sync/Whoami.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>

using namespace vt;
using namespace vt::test;
using fp::ErrorCode;
using fp::ItemField;
using fp::ItemIdentifier;

// The app's side in another process: drains the requests and prints one JSON line each.
VT_CHILD_ROLE(drain)
{
    // Draining takes the requests out, so each run reports only what was posted since the run
    // before. Compact JSON keeps a request on one line, which is what the parent reads by.
    for (const auto &request : AppRequest::drain())
        printf("%s\n", QJsonDocument::fromJson(request.toJson()).toJson(QJsonDocument::Compact).constData());
    // Tells the parent that the list is complete, so an empty queue still gives it a line to read.
    printf("end\n");
    fflush(stdout);
    return 0;
}

namespace {

struct FetchAnswer {
    int calls = 0;
    std::optional<QUrl> url;
    fp::ItemPtr item;
    fp::OptionalError error;
};

// A file that cannot be opened reads as empty, so a comparison with the expected bytes fails
// instead of stopping the run.
QByteArray readAll(const QUrl &url)
{
    QFile f(url.toLocalFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString describe(const fp::OptionalError &e)
{
    return e ? QStringLiteral("%1 %2").arg(e->code()).arg(e->localizedDescription()) : QStringLiteral("no error");
}

} // namespace

// One backend, container and extension serve all the tests, which Qt Test runs in declaration
// order. Server items, logged signals and undrained app requests therefore carry over from one
// test to the next, and a test that posts requests has to drain them before it ends.
class TestBackend : public QObject {
    Q_OBJECT

    std::unique_ptr<BackendHarness> m_h;
    std::unique_ptr<TempContainer> m_container;
    QTemporaryDir m_defaultsDir;
    QTemporaryDir m_state;
    QTemporaryDir m_files;
    std::shared_ptr<UserDefaults> m_defaults;
    std::shared_ptr<fp::InProcessSystem> m_system;
    std::unique_ptr<FileProviderExtension> m_ext;
    // For the tests' own questions to the server, which go past the extension and so check its
    // work independently.
    QByteArray m_token;
    QString m_org;
    QString m_projects;

    // Reusing a name replaces the earlier bytes. The QFile closes, and so flushes, when it goes
    // out of scope, before the caller can use the URL.
    QUrl localFile(const QByteArray &bytes, const QString &name)
    {
        QFile f(m_files.filePath(name));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        return QUrl::fromLocalFile(f.fileName());
    }

    // What the app's drain in another process finds.
    QList<AppRequest::Request> drainInChild()
    {
        QList<AppRequest::Request> out;
        // The container's environment is handed over so that the child works on the same container
        // as the extension in this process.
        auto child = startChild(QStringLiteral("drain"), {}, m_container->environment());
        for (;;) {
            const QByteArray line = readChildLine(*child).trimmed();
            // An empty read ends the loop as well, so a child that stops without printing "end"
            // does not keep it spinning.
            if (line.isEmpty() || line == "end")
                break;
            // A line that does not parse is dropped, so a mismatch in the format shows up as a
            // request too few in the caller's count.
            if (auto r = AppRequest::Request::fromJson(line))
                out.append(*r);
        }
        child->waitForFinished(10000);
        return out;
    }

    std::shared_ptr<ChangeAnswer> create(const fp::ItemPtr &t, const std::optional<QUrl> &contents)
    {
        auto answer = std::make_shared<ChangeAnswer>();
        m_ext->createItem(t, {}, contents, {}, {}, recordChange(answer));
        // On failure QTRY_VERIFY leaves the enclosing function with a bare `return`, which a
        // function returning a value does not allow, so it sits in a void lambda. A time-out
        // therefore marks the test as failed, but this helper still returns, with `calls` at 0.
        // The other helpers wait in the same way.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->calls == 1, 20000); }();
        return answer;
    }

    // `base` is the version the edit started from. The conflict test passes one that the server
    // has already moved past.
    std::shared_ptr<ChangeAnswer> modify(const fp::ItemPtr &item, const fp::ItemVersion &base, fp::ItemFields fields,
                                         const std::optional<QUrl> &contents = std::nullopt)
    {
        auto answer = std::make_shared<ChangeAnswer>();
        m_ext->modifyItem(item, base, fields, contents, {}, {}, recordChange(answer));
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->calls == 1, 20000); }();
        return answer;
    }

    std::shared_ptr<FetchAnswer> fetch(const QString &id)
    {
        auto answer = std::make_shared<FetchAnswer>();
        m_ext->fetchContents(ItemIdentifier(id), std::nullopt, {},
                             [answer](std::optional<QUrl> url, fp::ItemPtr item, fp::OptionalError error) {
                                 ++answer->calls;
                                 answer->url = std::move(url);
                                 answer->item = std::move(item);
                                 answer->error = std::move(error);
                             });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->calls == 1, 20000); }();
        return answer;
    }

    std::shared_ptr<ErrorAnswer> remove(const QString &id, const fp::ItemVersion &base)
    {
        auto answer = std::make_shared<ErrorAnswer>();
        m_ext->deleteItem(ItemIdentifier(id), base, {}, {}, recordError(answer));
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->calls == 1, 20000); }();
        return answer;
    }

    std::shared_ptr<ErrorAnswer> act(const QString &action, const QStringList &ids)
    {
        QList<ItemIdentifier> items;
        for (const QString &id : ids)
            items.append(ItemIdentifier(id));
        auto answer = std::make_shared<ErrorAnswer>();
        m_ext->performAction(action, items, recordError(answer));
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->calls == 1, 20000); }();
        return answer;
    }

    fp::SyncAnchor currentAnchor()
    {
        auto enumerator = m_ext->enumerator(ItemIdentifier::workingSet(), {});
        std::optional<fp::SyncAnchor> anchor;
        bool answered = false;
        enumerator->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
            anchor = a;
            answered = true;
        });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, 20000); }();
        // No anchor comes back as an empty one, which the caller can test with isEmpty().
        return anchor.value_or(fp::SyncAnchor());
    }

    // Follows the change feed from `anchor` until nothing more is coming; the ids reported
    // as updates.
    QStringList changesSince(fp::SyncAnchor &anchor)
    {
        QStringList updated;
        // The bound stops a feed that keeps announcing more from holding the test for ever.
        for (int round = 0; round < 20; ++round) {
            // A fresh observer per round makes `finishes == 1` refer to this round, and keeps ids
            // of earlier rounds from being added twice.
            auto observer = std::make_shared<ChangeRecord>();
            m_ext->enumerator(ItemIdentifier::workingSet(), {})->enumerateChanges(observer, anchor);
            [&] { QTRY_VERIFY_WITH_TIMEOUT(observer->finishes == 1, 20000); }();
            // The anchor has not moved for the failed round, so a later call resumes after the
            // last good one. The caller notices the error only through ids that are missing.
            if (observer->error) {
                qWarning("change feed: %s", qPrintable(describe(observer->error)));
                break;
            }
            updated += observer->updatedIds();
            // Written back to the caller's variable, so the next call with it reports only what
            // changed after this one.
            anchor = *observer->anchor;
            if (!observer->moreComing)
                break;
        }
        return updated;
    }

    QJsonObject serverItem(const QString &id)
    {
        // A reply without an item gives an empty object, whose fields then read as empty strings
        // or 0, so a failed lookup makes the caller's comparison fail.
        return m_h->sync(m_token, QStringLiteral("get_item"), m_org, {{"item_id", id}}).json().value("item").toObject();
    }

    // Cumulative since the system was created, because the whole call log is counted. Each match
    // adds 1, as the bool converts to an int.
    int workingSetSignals() const
    {
        int n = 0;
        for (const auto &call : m_system->calls())
            n += call.kind == fp::ManagerCall::signalEnumerator && call.item == ItemIdentifier::workingSet();
        return n;
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("vt.devbackend.info=false"));
        // One second is long enough for archivedFileOpenedThenRestored() to see "restoring" and
        // short enough for the restore to finish within its 15 s wait.
        m_h = std::make_unique<BackendHarness>([](devbackend::BackendConfig &c) { c.restoreDelaySeconds = 1; });
        QVERIFY(m_h->start());
        // Read once per process: set before anything looks at the configuration.
        qputenv("VANTREL_API_BASE_URL", m_h->backend().apiBaseUrl().toString().toUtf8());
        qputenv("VANTREL_WEB_BASE_URL", m_h->backend().webBaseUrl().toString().toUtf8());
        qputenv("VANTREL_PUBLISHABLE_KEY", m_h->key());
        qputenv("VANTREL_CA_CERT", m_h->backend().caPath().toUtf8());
        installExtraCACertificate(m_h->backend().caPath());
        // Had something read the configuration before the variables were set, the old address
        // would still be in use and the tests would talk to the wrong server; this stops them
        // here.
        QCOMPARE(apiBaseURL(), m_h->backend().apiBaseUrl());

        m_container = std::make_unique<TempContainer>();
        m_defaults = std::make_shared<UserDefaults>(m_defaultsDir.filePath("VantrelFilesProvider.json"));
        UserDefaults::setStandardForTesting(m_defaults);
        // The extension's tasks run on the test's own thread, so they advance only while a QTRY
        // wait or similar spins its event loop.
        setExtensionLoopForTesting(threadAnchor());

        const Reply signedIn = m_h->token("password", {{"email", "demo@vantrel.test"}, {"password", BackendHarness::password()}});
        QCOMPARE(signedIn.status, 200);
        const QJsonObject s = signedIn.json();
        StoredSession session;
        session.accessToken = s.value("access_token").toString();
        session.refreshToken = s.value("refresh_token").toString();
        session.userId = s.value("user").toObject().value("id").toString();
        session.email = QStringLiteral("demo@vantrel.test");
        // 3000 s is 50 minutes from now on the shared clock, far longer than the waits in these
        // tests.
        session.expiresAt = Clock::shared().now().addSecs(3000);
        SessionStore::shared().saveSession(session);
        m_token = session.accessToken.toUtf8();

        m_org = m_h->orgId(QStringLiteral("Northwind Studio"));
        QVERIFY(!m_org.isEmpty());
        // An empty parent id stands for the top level of the organization. The id found here is
        // the target of the move test and the parent of Brief.txt.
        m_projects = m_h->child(m_token, m_org, QString(), QStringLiteral("Projects")).value("id").toString();
        QVERIFY(!m_projects.isEmpty());

        m_system = std::make_shared<fp::InProcessSystem>(m_state.path());
        // The service comes first, then the domain, then the extension, whose manager() is checked
        // to show that it found its domain.
        fp::setDomainService(m_system);
        m_system->addDomain(fp::Domain(m_org, QStringLiteral("Northwind Studio")), [](fp::OptionalError) {});
        m_ext = std::make_unique<FileProviderExtension>(fp::Domain(m_org, QStringLiteral("Northwind Studio")));
        QVERIFY(m_ext->manager());
        // Throws away requests left over from set-up, so that the first test's check for an empty
        // queue means something.
        drainInChild();
    }
    void cleanupTestCase()
    {
        // Taken down in the reverse order of use: the extension goes before the system it reports
        // to, and the backend last, when there is no extension left to call it.
        m_ext.reset();
        fp::setDomainService(nullptr);
        m_system.reset();
        setExtensionLoopForTesting(nullptr);
        UserDefaults::setStandardForTesting(nullptr);
        m_h.reset();
    }
    // Qt Test runs this before each test function. Without it, what was cached while the user was
    // a viewer could still count in the test after refusedWritesOfAViewer().
    void init() { WhoamiCache::shared().clearForTesting(); }

    void newFolderAndFileReachTheServer()
    {
        auto folder = std::make_shared<fp::PlainItem>();
        folder->name = QStringLiteral("Drafts");
        folder->parent = ItemIdentifier::rootContainer();
        folder->type = fp::ContentType::folder();
        auto made = create(folder, std::nullopt);
        QVERIFY2(!made->error, qPrintable(describe(made->error)));
        const QJsonObject onServer = m_h->child(m_token, m_org, QString(), QStringLiteral("Drafts"));
        // The ids are compared, not just the presence of a folder, because the extension must
        // answer with the server's id: the file below is created under it.
        QCOMPARE(onServer.value("id").toString(), made->id());
        QCOMPARE(onServer.value("kind").toString(), QStringLiteral("folder"));

        auto file = std::make_shared<fp::PlainItem>();
        file->name = QStringLiteral("plan.txt");
        file->parent = ItemIdentifier(made->id());
        file->type = fp::ContentType::data();
        // "the plan\n" is eight characters and a newline, nine bytes, and the server must report
        // the same size further down.
        file->size = 9;
        auto uploaded = create(file, localFile("the plan\n", "plan.txt"));
        QVERIFY2(!uploaded->error, qPrintable(describe(uploaded->error)));
        QVERIFY(!uploaded->fetchContent);
        const QJsonObject fileOnServer = m_h->child(m_token, m_org, made->id(), QStringLiteral("plan.txt"));
        QCOMPARE(fileOnServer.value("id").toString(), uploaded->id());
        QCOMPARE(fileOnServer.value("size_bytes").toInt(), 9);

        auto fetched = fetch(uploaded->id());
        QVERIFY2(!fetched->error, qPrintable(describe(fetched->error)));
        QCOMPARE(readAll(*fetched->url), QByteArray("the plan\n"));
        // Nothing was refused and nothing failed, so the app must not have been told anything.
        QVERIFY(drainInChild().isEmpty());
    }

    void changedContentsRenameMoveAndDelete()
    {
        auto file = std::make_shared<fp::PlainItem>();
        file->name = QStringLiteral("notes.txt");
        file->parent = ItemIdentifier::rootContainer();
        file->type = fp::ContentType::data();
        auto made = create(file, localFile("first", "notes-1.txt"));
        QVERIFY2(!made->error, qPrintable(describe(made->error)));
        const qint64 firstVersion = serverItem(made->id()).value("version").toInteger();

        // New contents become a new version of the same item.
        auto saved = modify(made->item, made->item->itemVersion(), ItemField::contents, localFile("second!", "notes-2.txt"));
        QVERIFY2(!saved->error, qPrintable(describe(saved->error)));
        QCOMPARE(saved->id(), made->id());
        QVERIFY(!saved->fetchContent);
        const QJsonObject afterSave = serverItem(made->id());
        // Only growth is checked, so the test does not depend on how far the server steps its
        // version numbers.
        QVERIFY(afterSave.value("version").toInteger() > firstVersion);
        // "second!" has 7 bytes and "first" had 5, so the size shows which contents the server
        // holds.
        QCOMPARE(afterSave.value("size_bytes").toInt(), 7);
        auto fetched = fetch(made->id());
        QCOMPARE(readAll(*fetched->url), QByteArray("second!"));

        // A rename, then a move into Projects.
        auto renamed = std::make_shared<fp::PlainItem>(*saved->item);
        // Each edit is made on a copy of the item last answered and passes that item's version as
        // its base. The move below starts from the renamed item for the same reason; from an older
        // one it would carry the old name and a stale version.
        renamed->name = QStringLiteral("minutes.txt");
        auto afterRename = modify(renamed, saved->item->itemVersion(), ItemField::filename);
        QVERIFY2(!afterRename->error, qPrintable(describe(afterRename->error)));
        QCOMPARE(serverItem(made->id()).value("name").toString(), QStringLiteral("minutes.txt"));

        auto moved = std::make_shared<fp::PlainItem>(*afterRename->item);
        moved->parent = ItemIdentifier(m_projects);
        auto afterMove = modify(moved, afterRename->item->itemVersion(), ItemField::parentItemIdentifier);
        QVERIFY2(!afterMove->error, qPrintable(describe(afterMove->error)));
        QCOMPARE(serverItem(made->id()).value("parent_id").toString(), m_projects);
        QCOMPARE(afterMove->item->parentItemIdentifier(), ItemIdentifier(m_projects));

        auto deleted = remove(made->id(), afterMove->item->itemVersion());
        QVERIFY2(!deleted->error, qPrintable(describe(deleted->error)));
        // Deletion leaves a record behind: get_item still finds the id, with status "deleted",
        // while the lookup by name in the folder no longer does.
        QCOMPARE(serverItem(made->id()).value("status").toString(), QStringLiteral("deleted"));
        QVERIFY(m_h->child(m_token, m_org, m_projects, QStringLiteral("minutes.txt")).isEmpty());
        QVERIFY(drainInChild().isEmpty());
    }

    // A viewer's deletion is refused: answered as done, announced, and the change feed puts
    // the item back. The viewer's new file is refused too, and the app hears of it.
    void refusedWritesOfAViewer()
    {
        const QJsonObject brief = m_h->child(m_token, m_org, m_projects, QStringLiteral("Brief.txt"));
        const QString id = brief.value("id").toString();
        QVERIFY(!id.isEmpty());
        fp::SyncAnchor anchor = currentAnchor();
        // The anchor is taken before the refused deletion, so when the file turns up in the feed
        // later, the deletion is the reason. Starting from an empty anchor, it could be listed
        // anyway.
        QVERIFY(!anchor.isEmpty());
        // The anchor's bytes are the cursor as UTF-8. Storing it puts the organization where it
        // would be had the system followed the feed up to now.
        SyncState::setWorkingSetCursor(QString::fromUtf8(anchor), m_org);

        m_h->control("set_role", {{"email", "demo@vantrel.test"}, {"organization_id", m_org}, {"role", "viewer"}});
        // This file was not created through the extension, so no earlier answer carries its
        // version. It is worked out from the server's record with the extension's own decoder and
        // item type.
        auto deleted = remove(id, FileProviderItem(decodeRemoteItem(brief)).itemVersion());
        auto file = std::make_shared<fp::PlainItem>();
        file->name = QStringLiteral("viewer.txt");
        file->parent = ItemIdentifier::rootContainer();
        file->type = fp::ContentType::data();
        auto created = create(file, localFile("nope", "viewer.txt"));
        // The role is restored before the first check, because a failing check leaves the function
        // at once and the later tests would then run as a viewer.
        m_h->control("set_role", {{"email", "demo@vantrel.test"}, {"organization_id", m_org}, {"role", "owner"}});

        QVERIFY2(!deleted->error, qPrintable(describe(deleted->error)));
        QCOMPARE(serverItem(id).value("status").toString(), QStringLiteral("live"));
        // The refused id is remembered for the organization until the feed has handed the item
        // back; after changesSince() the list is empty again.
        QCOMPARE(SyncState::rejectedDeletes(m_org), QStringList{id});
        // The signal may come later than the answer, hence the wait. The count of 1 also relies on
        // no earlier test having caused a signal, so tests that do so belong after this one.
        QTRY_COMPARE_WITH_TIMEOUT(workingSetSignals(), 1, 30000);
        QVERIFY(isCannotSynchronize(created->error, "read_only"));

        const QStringList back = changesSince(anchor);
        QVERIFY2(back.contains(id), qPrintable(back.join(',')));
        QVERIFY(SyncState::rejectedDeletes(m_org).isEmpty());

        const auto requests = drainInChild();
        QCOMPARE(requests.size(), 2);
        // The two requests are told apart by kind, so the test does not depend on their order. If
        // neither were changeRefused, `refused` would be the second one and the check of its kind
        // would fail.
        const auto &refused = requests.at(0).kind == AppRequest::Kind::changeRefused ? requests.at(0) : requests.at(1);
        const auto &failed = requests.at(0).kind == AppRequest::Kind::changeRefused ? requests.at(1) : requests.at(0);
        QCOMPARE(refused.kind, AppRequest::Kind::changeRefused);
        QCOMPARE(refused.name, std::optional<QString>("Brief.txt"));
        QCOMPARE(refused.detail, std::optional<QString>(SyncAPIError::message("read_only")));
        QCOMPARE(failed.kind, AppRequest::Kind::uploadFailed);
        QCOMPARE(failed.name, std::optional<QString>("viewer.txt"));
        QCOMPARE(failed.detail, std::optional<QString>(SyncAPIError::message("read_only")));
    }

    // Someone else saved the file meanwhile: the answer is the server's item with a fetch of
    // its contents, and the local edit stays as a copy.
    void conflictingWriteAnswersWithTheServersItem()
    {
        auto file = std::make_shared<fp::PlainItem>();
        file->name = QStringLiteral("shared.txt");
        file->parent = ItemIdentifier::rootContainer();
        file->type = fp::ContentType::data();
        auto made = create(file, localFile("v1", "shared-1.txt"));
        QVERIFY2(!made->error, qPrintable(describe(made->error)));
        // Goes past the extension and under another device id, so the server's version moves on
        // while made->item still holds the old one.
        m_h->control("update_item", {{"item_id", made->id()},
                                     {"content_base64", QString::fromLatin1(QByteArray("theirs").toBase64())},
                                     {"device_id", "OTHER-DEVICE"}});

        // made->item's version is deliberately out of date here; this is what makes the write a
        // conflict.
        auto saved = modify(made->item, made->item->itemVersion(), ItemField::contents, localFile("mine", "shared-2.txt"));
        QVERIFY2(!saved->error, qPrintable(describe(saved->error)));
        QCOMPARE(saved->id(), made->id());
        QVERIFY(saved->fetchContent);
        auto fetched = fetch(saved->id());
        QVERIFY2(!fetched->error, qPrintable(describe(fetched->error)));
        // Reading back "theirs" shows that "mine" did not overwrite the other save, although the
        // answer carried no error.
        QCOMPARE(readAll(*fetched->url), QByteArray("theirs"));
        QVERIFY(drainInChild().isEmpty());
    }

    // Opening the archived file is refused with its notice; restoring it ends with the
    // app told it is ready.
    void archivedFileOpenedThenRestored()
    {
        const QJsonObject archive = m_h->child(m_token, m_org, QString(), QStringLiteral("Archive 2019.zip"));
        const QString id = archive.value("id").toString();
        // The rest depends on the archive starting out frozen; in another tier the refusal below
        // would have a different cause or not happen.
        QCOMPARE(archive.value("tier").toString(), QStringLiteral("frozen"));

        auto opened = fetch(id);
        QVERIFY(!opened->url && opened->error && opened->error->is(ErrorCode::cannotSynchronize));
        QCOMPARE(opened->error->localizedDescription(), QStringLiteral("\u201CArchive 2019.zip\u201D is in the archive."));
        auto requests = drainInChild();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::archivedOpen);
        QCOMPARE(requests.at(0).name, std::optional<QString>("Archive 2019.zip"));
        QCOMPARE(requests.at(0).tier, std::optional<QString>("frozen"));

        fp::SyncAnchor anchor = currentAnchor();
        // Earlier tests have left signals in the log, so only the difference is compared.
        const int signalsBefore = workingSetSignals();
        auto restored = act(FileProviderExtension::restoreFromArchiveAction, {id});
        QVERIFY2(!restored->error, qPrintable(describe(restored->error)));
        // Checked without a wait, so the signal has to be out by the time the action's answer is
        // seen.
        QCOMPARE(workingSetSignals(), signalsBefore + 1);
        // Must be read within the one-second restore delay from initTestCase(), after which the
        // tier changes.
        QCOMPARE(serverItem(id).value("tier").toString(), QStringLiteral("restoring"));

        // The system follows the signal: the feed shows "restoring", then, once the backend's
        // restore finished, "restored".
        QVERIFY(changesSince(anchor).contains(id));
        QTRY_COMPARE_WITH_TIMEOUT(serverItem(id).value("tier").toString(), QStringLiteral("restored"), 15000);
        // The call before the wait moved `anchor` past "restoring", so finding the id again means
        // that a second change, to "restored", came through.
        QVERIFY(changesSince(anchor).contains(id));
        requests = drainInChild();
        // The feed reported the item twice since the last drain, but only one request was posted:
        // "restoring" alone tells the app nothing.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::restoreReady);
        QCOMPARE(requests.at(0).name, std::optional<QString>("Archive 2019.zip"));

        auto now = fetch(id);
        QVERIFY2(!now->error, qPrintable(describe(now->error)));
        QCOMPARE(readAll(*now->url), QByteArray("PK archived bytes of 2019\n"));
    }

    // Covers a file and a folder, since the two lead to the web address in different ways.
    void webActionsPostTheWebAddress()
    {
        const QString brief = m_h->child(m_token, m_org, m_projects, QStringLiteral("Brief.txt")).value("id").toString();
        QVERIFY(!act(FileProviderExtension::openOnWebAction, {brief})->error);
        QTest::qWait(20); // the drain orders by time
        QVERIFY(!act(FileProviderExtension::copyLinkAction, {m_projects})->error);

        const auto requests = drainInChild();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).kind, AppRequest::Kind::openWeb);
        // The action was on Brief.txt, yet the path names its parent folder, Projects. For a
        // folder, as in the copied link below, the id is the folder's own.
        QCOMPARE(requests.at(0).path, std::optional<QString>("/org-files/" + m_projects));
        QCOMPARE(requests.at(1).kind, AppRequest::Kind::copyLink);
        // The copied link is a full URL, where openWeb carries a path only. The path already
        // begins with a slash, so one at the end of the base is cut off; otherwise the expected
        // link would contain "//org-files/".
        QString web = m_h->backend().webBaseUrl().toString();
        if (web.endsWith('/'))
            web.chop(1);
        QCOMPARE(requests.at(1).url, std::optional<QString>(web + "/org-files/" + m_projects));
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a .cpp file, and
// the generated code needs its full definition.
VT_TEST_MAIN(TestBackend)
#include "tst_extension_backend.moc"

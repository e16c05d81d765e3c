/*
 * Tests the file provider layer from its value types up to the in-process domain system and its
 * managers. Errors, items and names are sent through a conversion and compared with what went in.
 * The domain cases drive the system with callbacks held back or pool threads blocked, so that the
 * order of removal, announcement and writing is fixed and not left to timing. Where work crosses
 * threads, the QTRY macros run the event loop until the result arrives.
 */
#include "fileprovider/Await.h"
#include "fileprovider/DBusNames.h"
#include "fileprovider/Error.h"
#include "fileprovider/InProcessSystem.h"
#include "fileprovider/Item.h"
#include "fileprovider/Manager.h"
#include "tests/support/TestMain.h"

#include <QCoroTask>
#include <QDir>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <stdexcept>

using namespace vt::fp;

namespace {

// A type of its own, so that rethrowing can be checked to give back the original class and not
// just a runtime_error with the same text.
struct DiskFull : std::runtime_error {
    DiskFull() : std::runtime_error("disk full") {}
};

} // namespace

class TestApi : public QObject {
    Q_OBJECT
private slots:
    void foreignErrorsPassUnchanged()
    {
        // An exception that is not an Error is wrapped: it has no domain, its description comes
        // from what(), and the original stays inside for rethrowing.
        const Error wrapped = Error::from(std::make_exception_ptr(DiskFull()));
        QVERIFY(wrapped.isForeign());
        QVERIFY(wrapped.domain().isEmpty());
        QCOMPARE(wrapped.localizedDescription(), QStringLiteral("disk full"));
        QVERIFY_THROWS_EXCEPTION(DiskFull, wrapped.rethrowForeign());

        // An error of a domain comes back as itself, with its user info.
        const Error archived(ErrorCode::cannotSynchronize,
                             {{QLatin1String(localizedDescriptionKey), QStringLiteral("gone")},
                              {QLatin1String(localizedRecoverySuggestionErrorKey), QStringLiteral("wait")}});
        // The exception pointer holds an Error already, so it must not be wrapped a second time as
        // a foreign one.
        const Error back = Error::from(std::make_exception_ptr(archived));
        QVERIFY(!back.isForeign());
        QVERIFY(back.is(ErrorCode::cannotSynchronize));
        // The raw number and domain text are checked beside the enum, so renumbering the enum
        // would fail here.
        QCOMPARE(back.code(), -2005);
        QCOMPARE(back.domain(), QStringLiteral("NSFileProviderErrorDomain"));
        QCOMPARE(back.localizedDescription(), QStringLiteral("gone"));
        QCOMPARE(back.localizedRecoverySuggestion(), QStringLiteral("wait"));

        const Error unsupported(CocoaErrorCode::featureUnsupported);
        QCOMPARE(unsupported.code(), 3328);
        QVERIFY(unsupported.is(CocoaErrorCode::featureUnsupported));
        // Comparison takes the domain into account as well as the code, so a Cocoa error does not
        // match a file provider one.
        QVERIFY(!unsupported.is(ErrorCode::noSuchItem));
        QVERIFY(unsupported.userInfo().isEmpty());
    }

    void theServersAnswerTravelsWithTheError()
    {
        const QVariantMap info{{QLatin1String(localizedDescriptionKey), QStringLiteral("You can only view this.")}};
        Error refused(ErrorCode::cannotSynchronize, info);
        QVERIFY(!refused.hasUnderlying());
        // The status and code are kept apart from the user info, which is why the map compared
        // below is still the one passed in.
        refused.withUnderlying(403, QStringLiteral("read_only"));

        // Thrown, caught and copied, it keeps the answer; the user info stays as it was made.
        const Error back = Error::from(std::make_exception_ptr(refused));
        const Error copy = back;
        QCOMPARE(copy.underlyingStatus(), 403);
        QCOMPARE(copy.underlyingCode(), QStringLiteral("read_only"));
        QCOMPARE(copy.userInfo(), info);

        // And across the bus.
        const auto overBus = [](const Error &e) {
            // Makes the D-Bus error reply in memory and decodes it as a receiver would, so no
            // running bus is needed.
            return dbus::decodeError(QDBusError(QDBusMessage::createError(QString::fromLatin1(dbus::errorName), dbus::encodeError(e))));
        };
        const Error decoded = overBus(refused);
        QVERIFY(decoded.is(ErrorCode::cannotSynchronize));
        QCOMPARE(decoded.userInfo(), info);
        QCOMPARE(decoded.underlyingStatus(), 403);
        QCOMPARE(decoded.underlyingCode(), QStringLiteral("read_only"));
        // A user-info text of the same name is a text, never the answer.
        const Error plain = overBus(Error(ErrorCode::cannotSynchronize, {{QStringLiteral("underlying"), QStringLiteral("x")}}));
        QVERIFY(!plain.hasUnderlying());
        QCOMPARE(plain.userInfo(), (QVariantMap{{QStringLiteral("underlying"), QStringLiteral("x")}}));
    }

    // Qt Test runs the function of the same name without the suffix once for each row made here.
    void pathExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        QTest::newRow("plain") << "report.pdf" << "pdf";
        QTest::newRow("last dot") << "archive.tar.gz" << "gz";
        QTest::newRow("none") << "README" << "";
        // A dot at the very start marks a hidden name, and one at the very end has nothing after
        // it; neither yields an extension.
        QTest::newRow("hidden file") << ".profile" << "";
        QTest::newRow("trailing dot") << "odd." << "";
        QTest::newRow("bundle folder") << "Tool.app" << "app";
    }
    void pathExtension()
    {
        QFETCH(QString, name);
        QFETCH(QString, extension);
        QCOMPARE(ContentType::pathExtension(name), extension);
    }

    void typesFromExtensions()
    {
        // Without an extension there is no type at all, not some general fallback.
        QVERIFY(!ContentType::fromFilenameExtension(QString()));
        QVERIFY(ContentType::fromFilenameExtension(QStringLiteral("app"))->conformsToPackage());
        const auto pdf = ContentType::fromFilenameExtension(QStringLiteral("pdf"));
        QVERIFY(pdf->conformsToData());
        QVERIFY(!pdf->conformsToDirectory());
        // Folders and packages both count as directories, which separates them from data such as a
        // PDF.
        QVERIFY(ContentType::folder().conformsToDirectory());
        QVERIFY(ContentType::package().conformsToDirectory());
    }

    void plainItemSurvivesJson()
    {
        PlainItem item;
        item.identifier = ItemIdentifier(QStringLiteral("a1"));
        item.parent = ItemIdentifier::rootContainer();
        item.name = QStringLiteral("Plan “v2”.key");
        item.type = ContentType::fromFilenameExtension(QStringLiteral("key"));
        // Read through a double, this number would come back as 9007199254740992.
        item.size = 9007199254740993LL; // beyond a double's integers
        item.caps = ItemCapability::allowsReading | ItemCapability::allowsEvicting;
        // The length is passed because the data starts with a zero byte, where a plain C string
        // would end. The byte 0xff is not valid UTF-8, so the JSON form cannot hold these bytes as
        // plain text.
        item.version = {QByteArray("\x00\xffsha", 5), QByteArray("12.ready.10")};
        item.created = QDateTime(QDate(2025, 3, 1), QTime(8, 30, 0, 125), Qt::UTC);
        item.info = QVariantMap{{QStringLiteral("tier"), QStringLiteral("frozen")}, {QStringLiteral("isFolder"), false}};
        item.decorationList = QStringList{QStringLiteral("com.example.frozen")};
        const auto back = PlainItem::fromJson(item.toJson());
        QVERIFY(back);
        QVERIFY(*back == item);
        // The flag must come back as a bool; a plain comparison could hide a conversion to another
        // type.
        QCOMPARE(back->userInfo()->value(QStringLiteral("isFolder")).typeId(), QMetaType::Bool);
        // A date that was never set stays unset instead of turning into some default date.
        QVERIFY(!back->modified);
    }

    void identifiersNeverLeaveTheStateFolder_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("climb") << "../../etc";
        QTest::newRow("absolute") << "/tmp/x";
        // This identifier already looks encoded. Its percent signs must be encoded too, or
        // decoding the name would give ".." instead of "%2E%2E".
        QTest::newRow("percent") << "%2E%2E";
    }
    void identifiersNeverLeaveTheStateFolder()
    {
        QFETCH(QString, identifier);
        const QString name = InProcessSystem::fileNameForIdentifier(identifier);
        QVERIFY(!name.contains(QLatin1Char('/')));
        QVERIFY(name != QLatin1String(".") && name != QLatin1String(".."));
        // One-to-one: the name gives the identifier back.
        QCOMPARE(QString::fromUtf8(QByteArray::fromPercentEncoding(name.toLatin1())), identifier);
        QTemporaryDir dir;
        InProcessSystem system(dir.path());
        // The parent of the state folder must be exactly "domains", so the identifier added one
        // path component and did not climb or nest.
        QCOMPARE(QFileInfo(system.domainStateDirectory(identifier)).dir().absolutePath(),
                 QDir(dir.path() + QStringLiteral("/domains")).absolutePath());
    }

    void folderNamesComeFromDisplayNames_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("expected");
        // The fallback name, used when cleaning leaves nothing of the display name.
        const QString id = QStringLiteral("8a112f9f");
        // 2 + 3 bytes per "é€", 5 bytes each: 52 of them are 260 bytes.
        QString accents;
        // Gives 104 UTF-16 units but 260 bytes in UTF-8. The limit counts bytes, so a cut based on
        // QString's length would let this name through.
        for (int i = 0; i < 52; ++i)
            accents += QStringLiteral("\u00e9\u20ac");
        // The longest prefix of whole characters within 255 bytes: 51 pairs (255 bytes).
        const QString accentsCut = accents.left(102);
        QTest::newRow("ordinary") << "Northwind Studio" << 1 << "Northwind Studio";
        QTest::newRow("numbered") << "Northwind Studio" << 2 << "Northwind Studio 2";
        QTest::newRow("slash inside") << "Sales/Marketing" << 1 << "Sales-Marketing";
        // Both slashes become dashes, so the dots between them no longer lead the name and are
        // kept.
        QTest::newRow("only slashes") << "/../" << 1 << "-..-";
        QTest::newRow("leading dot") << ".hidden" << 1 << "hidden";
        // Dots and spaces are dropped in any mixture until another character comes first.
        QTest::newRow("leading dots and spaces") << " . .. Team" << 1 << "Team";
        QTest::newRow("dot dot") << ".." << 1 << id;
        // The tab, the newline, U+0001, U+007F and U+0085 are removed without a replacement, so
        // the letters close up.
        QTest::newRow("control characters") << QStringLiteral("Ac\tme\nCo\u0001\u007f\u0085") << 1 << "AcmeCo";
        QTest::newRow("empty") << "" << 1 << id;
        QTest::newRow("only controls") << "\r\n" << 1 << id;
        // The number is added to the fallback as well, giving "8a112f9f 3".
        QTest::newRow("empty numbered") << "" << 3 << id + QStringLiteral(" 3");
        QTest::newRow("long multibyte") << accents << 1 << accentsCut;
        // " 12" takes 3 bytes: 50 pairs and one "é" (252 bytes) are what fits.
        QTest::newRow("long multibyte numbered") << accents << 12 << accents.left(101) + QStringLiteral(" 12");
        // Each of these characters takes two UTF-16 units and 4 UTF-8 bytes. 63 of them make 252
        // bytes, a 64th would make 256, and 63 characters are 126 units for left().
        QString astral;
        for (int i = 0; i < 70; ++i)
            astral += QStringLiteral("\U0001F600");
        // 4 bytes each: 63 whole ones, never half of a pair.
        QTest::newRow("long astral") << astral << 1 << astral.left(126);
    }
    void folderNamesComeFromDisplayNames()
    {
        QFETCH(QString, displayName);
        QFETCH(int, number);
        QFETCH(QString, expected);
        const QString name = InProcessSystem::folderNameFor(displayName, QStringLiteral("8a112f9f"), number);
        QCOMPARE(name, expected);
        // 255 bytes is the usual limit for one file name on Linux, and the number suffix has to
        // fit within it.
        QVERIFY(name.toUtf8().size() <= 255);
        QVERIFY(!name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.')));
        // A made name is a name: made again, it stays.
        QCOMPARE(InProcessSystem::folderNameFor(name, QString()), name);
    }

    void domainsAreListedAddedAndRemoved()
    {
        QTemporaryDir dir;
        auto system = std::make_shared<InProcessSystem>(dir.path());
        // The static Manager calls go to whichever service is installed, so this has to come
        // before them.
        setDomainService(system);
        QSignalSpy added(system.get(), &InProcessSystem::domainAdded);
        QSignalSpy removed(system.get(), &InProcessSystem::domainRemoved);

        // Starts out as an error, so the check below passes only if the callback ran and reported
        // none. It is checked without waiting: adding answers before it returns.
        OptionalError addError = Error(ErrorCode::noSuchItem);
        Manager::addDomain(Domain(QStringLiteral("org-1"), QStringLiteral("Acme")), [&](OptionalError e) { addError = e; });
        QVERIFY(!addError);
        // The identifier decides which domain is meant; the same one with another display name
        // updates the entry.
        Manager::addDomain(Domain(QStringLiteral("org-1"), QStringLiteral("Acme Ltd")), [](OptionalError) {});
        QCOMPARE(added.count(), 1); // the second add renames

        QList<Domain> listed;
        Manager::getDomains([&](QList<Domain> d, OptionalError) { listed = d; });
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].displayName(), QStringLiteral("Acme Ltd"));
        QVERIFY(listed[0].userEnabled());
        QVERIFY(Manager::forDomain(listed[0]));
        // A domain that was not registered gets a null manager.
        QVERIFY(!Manager::forDomain(Domain(QStringLiteral("other"), QString())));

        // The registry outlives the process's system object (written behind, so soon).
        QTRY_COMPARE(InProcessSystem(dir.path()).domains(), listed);

        // Preserve mode hands back what the host kept, once it has; remove-all asks nothing.
        int asked = 0;
        InProcessSystem::PreservedFilesDone keeping;
        // The provider only stores the callback, so the removal stays pending until the test
        // chooses to end it.
        system->setPreservedFilesProvider([&](const Domain &, InProcessSystem::PreservedFilesDone done) {
            ++asked;
            keeping = std::move(done);
        });
        std::optional<QUrl> kept;
        bool answered = false;
        Manager::removeDomain(listed[0], RemoveDomainMode::preserveDirtyUserData, [&](std::optional<QUrl> url, OptionalError) {
            kept = url;
            answered = true;
        });
        // Neither the answer nor the signal may come before the host has finished, or listeners
        // could discard files that are still being copied.
        QVERIFY(!answered);
        QCOMPARE(removed.count(), 0);
        QVERIFY(keeping);
        // The copy ends on a worker.
        QThreadPool::globalInstance()->start([keeping] { keeping(QUrl::fromLocalFile(QStringLiteral("/kept"))); });
        // The callback starts on a pool thread, so the test has to keep its event loop running
        // while it waits.
        QTRY_VERIFY(answered);
        QCOMPARE(kept, QUrl::fromLocalFile(QStringLiteral("/kept")));
        QTRY_COMPARE(removed.count(), 1);
        QTRY_VERIFY(InProcessSystem(dir.path()).domains().isEmpty());
        // The entry is already gone, so removing it again is an error and not a silent success.
        OptionalError again;
        Manager::removeDomain(listed[0], RemoveDomainMode::removeAll, [&](std::optional<QUrl>, OptionalError e) { again = e; });
        QVERIFY(again && again->is(ErrorCode::domainNotFound));
        QCOMPARE(asked, 1);

        // With no service installed the calls still complete, but with an error; callers need not
        // check for a service first.
        setDomainService(nullptr);
        OptionalError none;
        Manager::getDomains([&](QList<Domain>, OptionalError e) { none = e; });
        QVERIFY(none);
    }

    // Added again while its unsent files were being kept: once the removal ends, the domain
    // is registered and announced anew, so that its listeners open it afresh.
    void aDomainAddedDuringItsRemovalComesBack()
    {
        QTemporaryDir dir;
        auto system = std::make_shared<InProcessSystem>(dir.path());
        const Domain domain(QStringLiteral("org-1"), QStringLiteral("Acme"));
        system->addDomain(domain, [](OptionalError) {});
        InProcessSystem::PreservedFilesDone keeping;
        system->setPreservedFilesProvider([&](const Domain &, InProcessSystem::PreservedFilesDone done) { keeping = std::move(done); });
        // The spies are made after the first add, so the counts below start from the domain
        // already being registered.
        QSignalSpy added(system.get(), &InProcessSystem::domainAdded);
        QSignalSpy removed(system.get(), &InProcessSystem::domainRemoved);
        bool answered = false;
        system->removeDomain(domain, RemoveDomainMode::preserveDirtyUserData, [&](std::optional<QUrl>, OptionalError e) {
            // A failing QVERIFY returns only from this lambda. The flag then stays false, and the
            // check after the removal fails the test itself.
            QVERIFY(!e);
            answered = true;
        });
        // The domain disappears from lookups as soon as the removal begins, although its files are
        // still being kept.
        QVERIFY(!system->domain(domain.identifier()));
        system->addDomain(domain, [](OptionalError) {});
        // The add during the removal is announced at once; the removal that ends later must not
        // cancel it silently.
        QCOMPARE(added.count(), 1);
        keeping(std::nullopt);
        QVERIFY(answered);
        QCOMPARE(removed.count(), 1);
        // Ending the removal gives one removed signal and one more added signal, so a listener
        // that closed the domain opens it again.
        QCOMPARE(added.count(), 2);
        QVERIFY(system->domain(domain.identifier()));
    }

    // The registry is written on a worker, never on the caller's thread, and what is still
    // waiting to be written is written when the system goes.
    void theRegistryIsWrittenBehindAndCompleteOnDestruction()
    {
        QTemporaryDir dir;
        const QString registry = dir.path() + QStringLiteral("/domains.json");
        // Every worker busy: nothing written behind can run.
        QThreadPool *pool = QThreadPool::globalInstance();
        // One semaphore counts the workers that have begun, the other holds them until the guard
        // lets them go.
        QSemaphore started;
        QSemaphore gate;
        const int workers = pool->maxThreadCount();
        for (int i = 0; i < workers; ++i)
            pool->start([&] {
                started.release();
                gate.acquire();
            });
        // Runs on every way out, including the early return of a failed QVERIFY. The tasks refer
        // to the local semaphores, so they must finish before those are destroyed; the guard is
        // declared later and is therefore destroyed first.
        auto release = qScopeGuard([&] {
            gate.release(workers);
            pool->waitForDone();
        });
        // Waits until each worker is really inside its task; queuing the tasks alone would not
        // prove that the pool is full.
        QVERIFY(started.tryAcquire(workers, 30000));

        auto system = std::make_shared<InProcessSystem>(dir.path());
        system->addDomain(Domain(QStringLiteral("org-1"), QStringLiteral("Acme")), [](OptionalError) {});
        system->addDomain(Domain(QStringLiteral("org-2"), QStringLiteral("Beta")), [](OptionalError) {});
        system->setUserEnabled(QStringLiteral("org-2"), false);
        system->addDomain(Domain(QStringLiteral("org-1"), QStringLiteral("Acme Ltd")), [](OptionalError) {});
        // Four changes have been made with the pool blocked. A file here would mean that the
        // calling thread had written it.
        QVERIFY(!QFile::exists(registry));
        // Taken before the system goes, to compare with what a new one reads.
        const QList<Domain> expected = system->domains();
        QCOMPARE(expected.size(), 2);

        // The workers are still blocked, so the pending registry has to be written during
        // destruction without the pool's help.
        system.reset();
        const QList<Domain> reloaded = InProcessSystem(dir.path()).domains();
        QCOMPARE(reloaded, expected);
        // The rename kept the domain's first place in the list, and the disabled flag of the
        // second one was saved as well.
        QCOMPARE(reloaded[0].displayName(), QStringLiteral("Acme Ltd"));
        QVERIFY(!reloaded[1].userEnabled());
    }

    void managerCallsAreRecordedAndCanFail()
    {
        QTemporaryDir dir;
        auto system = std::make_shared<InProcessSystem>(dir.path());
        // The identifier contains a path climb on purpose: it has to work as a folder name on disk
        // and still be reported unchanged in the recorded calls.
        const Domain domain(QStringLiteral("../org"), QStringLiteral("Org"));
        system->addDomain(domain, [](OptionalError) {});
        auto manager = system->managerFor(domain);
        QVERIFY(manager);
        // Asking twice gives the same manager object, so callers share its state.
        QCOMPARE(system->managerFor(domain), manager);

        QSignalSpy signalled(system.get(), &InProcessSystem::enumeratorSignalled);
        OptionalError result = Error(ErrorCode::noSuchItem);
        manager->signalEnumerator(ItemIdentifier::workingSet(), [&](OptionalError e) { result = e; });
        QVERIFY(!result);
        QCOMPARE(signalled.count(), 1);
        // The signal's second argument is the raw identifier of the container that was signalled.
        QCOMPARE(signalled[0][1].toString(), ItemIdentifier::workingSet().rawValue());

        // Asking for the path also creates the folder, below the "domains" folder of this system.
        const QString tmp = manager->temporaryDirectoryURL().toLocalFile();
        QVERIFY(QFileInfo(tmp).isDir());
        QVERIFY(tmp.startsWith(dir.path() + QStringLiteral("/domains/")));

        // The injected failure is thrown because this call returns its result directly and has no
        // completion to carry an error.
        system->setFailure(ManagerCall::temporaryDirectory, Error(ErrorCode::cannotSynchronize));
        QVERIFY_THROWS_EXCEPTION(Error, manager->temporaryDirectoryURL());
        // An empty optional clears the failure, so the calls after this one behave normally again.
        system->setFailure(ManagerCall::temporaryDirectory, std::nullopt);

        QSignalSpy resolved(system.get(), &InProcessSystem::errorResolved);
        manager->signalErrorResolved(Error(ErrorCode::notAuthenticated), [](OptionalError) {});
        QCOMPARE(resolved.count(), 1);
        // Argument 2 of the signal is the error's raw code, -1000 for notAuthenticated.
        QCOMPARE(resolved[0][2].toInt(), -1000);

        // The same progress object every time, per kind.
        QCOMPARE(manager->globalProgress(ProgressKind::uploading), manager->globalProgress(ProgressKind::uploading));
        QVERIFY(manager->globalProgress(ProgressKind::uploading) != manager->globalProgress(ProgressKind::downloading));

        // Without a host, no item has a user-visible place.
        OptionalError urlError;
        manager->getUserVisibleURL(ItemIdentifier::rootContainer(), [&](std::optional<QUrl>, OptionalError e) { urlError = e; });
        QVERIFY(urlError && urlError->is(ErrorCode::noSuchItem));

        // The record keeps the kind of call, the error code and the domain's identifier, so a test
        // can look for a call without depending on its position.
        const auto calls = system->calls();
        QVERIFY(std::any_of(calls.begin(), calls.end(), [](const ManagerCall &c) {
            return c.kind == ManagerCall::signalErrorResolved && c.errorCode == -1000
                && c.domainIdentifier == QLatin1String("../org");
        }));

        // A removed domain's manager reports it.
        system->removeDomain(domain, RemoveDomainMode::removeAll, [](std::optional<QUrl>, OptionalError) {});
        // The manager pointer outlives its domain. It must stay usable and report the loss through
        // the completion.
        OptionalError gone;
        manager->signalEnumerator(ItemIdentifier::workingSet(), [&](OptionalError e) { gone = e; });
        QVERIFY(gone && gone->is(ErrorCode::domainNotFound));
    }

    void completionsCanBeAwaitedFromAnyThread()
    {
        std::optional<int> got;
        bool resumedOnThisThread = false;
        QThread *self = QThread::currentThread();
        // The lambda is kept in a named variable because the coroutine reaches its captures
        // through the closure object, which must live until the coroutine ends.
        auto fn = [&]() -> QCoro::Task<void> {
            int value = co_await awaitCompletion<int>([](std::function<void(int)> done) {
                // The callback is called twice from a plain thread that Qt did not start. The
                // first value resumes the coroutine; the second must be ignored, even if it comes
                // after the coroutine has ended.
                std::thread([done] { done(7); done(8); }).detach();
            });
            got = value;
            // Records where the coroutine continued: it must be the thread that awaited, not the
            // one that called back.
            resumedOnThisThread = QThread::currentThread() == self;
        };
        auto task = fn();
        // The wait keeps the event loop running, through which the resumption reaches this thread;
        // a blocking wait here would hold it up.
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 30000);
        QCOMPARE(*got, 7);
        QVERIFY(resumedOnThisThread);
    }
};

VT_TEST_MAIN(TestApi)
#include "tst_fp_api.moc"

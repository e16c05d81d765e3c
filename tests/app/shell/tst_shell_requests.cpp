// App requests written by a second process reach the running app's handler: notices on the
// desktop's notification server, web pages, the clipboard and the update alert.
#include "session/AppRequest.h"
#include "shell/AppRequests.h"
#include "tests/app/support/DesktopServices.h"
#include "tests/app/support/DesktopTestMain.h"
#include "drive/DriveModel.h"
#include "tests/support/FakeClock.h"
#include "shell/Notify.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/TempContainer.h"
#include "defaults/UserDefaults.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace vt;
using namespace vt::test;

// Posts the requests of a JSON array, each an object of a request file's fields.
VT_CHILD_ROLE(post)
{
    // A missing or unreadable argument gives an empty array, so nothing is posted and the child
    // still exits with 0.
    const QJsonArray requests = QJsonDocument::fromJson(args.value(0).toUtf8()).array();
    for (const QJsonValue &v : requests) {
        // The object is turned back into bytes because fromJson takes a request file's contents.
        // If one cannot be parsed, the child exits with 1, which postFromChild reports as a
        // failure; the requests ahead of it in the array have been posted by then.
        const auto request = AppRequest::Request::fromJson(QJsonDocument(v.toObject()).toJson());
        if (!request)
            return 1;
        AppRequest::post(*request);
    }
    return 0;
}

namespace {

QJsonObject req(const QString &kind, std::initializer_list<std::pair<QString, QString>> fields = {})
{
    // Fields go in after the kind and hold strings only. A number such as "at" has to be inserted
    // by the caller, as staleRequestsAreDropped does.
    QJsonObject o{{QStringLiteral("kind"), kind}};
    for (const auto &[k, v] : fields)
        o.insert(k, v);
    return o;
}

// This is the summary the handler gives a restoreReady request named "marker". If the wording of
// that notice changes, this must change with it, or postAndSettle runs into its timeout.
const QString marker = QStringLiteral("\u201Cmarker\u201D is ready");

} // namespace

// A child process writes request files, the observer calls the handler in this process, and the
// tests read the effects from the notification server, the delegate, the clipboard and the open
// message boxes. The model, the clock and the stored defaults live for the whole run, and the
// clock only moves forward, so each test measures time from where the one before it left off.
class ShellRequestsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DesktopServices> m_services;
    // Its environment is passed to the child, which is how both processes come to use the same
    // request folder.
    std::unique_ptr<TempContainer> m_container;
    // Installed in this process only, so request times are worked out here and sent along to the
    // child.
    std::unique_ptr<FakeClock> m_clock;
    QTemporaryDir m_defaultsDir;
    // Members are destroyed in reverse order, so the handler, built on references to the model and
    // the delegate, goes before both of them.
    std::unique_ptr<DriveModel> m_model;
    std::unique_ptr<RecordingDelegate> m_delegate;
    std::unique_ptr<AppRequestHandler> m_handler;
    QObject *m_observer = nullptr;

    // Writes `requests` from a second process, as the extension does, at the app's time (a
    // millisecond apart, in order: the drain sorts by time).
    void postFromChild(const QJsonArray &requests)
    {
        QJsonArray timed;
        // Starting one second back keeps generated times in the past yet fresh: three requests get
        // now - 0.999, now - 0.998 and now - 0.997. The order holds for any number, but past 1000
        // requests the times would run ahead of the clock.
        double at = m_clock->nowReferenceSeconds() - 1;
        for (const QJsonValue &v : requests) {
            QJsonObject o = v.toObject();
            at += 0.001;
            // A request that brings its own time keeps it, which lets a test post one that is
            // already old.
            if (!o.contains(QStringLiteral("at")))
                o.insert(QStringLiteral("at"), at);
            timed.append(o);
        }
        auto child = startChild(QStringLiteral("post"), {QString::fromUtf8(QJsonDocument(timed).toJson(QJsonDocument::Compact))},
                                m_container->environment());
        // A failed check here leaves only this helper. The calling test goes on and then usually
        // fails in its own wait.
        QVERIFY(child->waitForFinished(30000));
        QCOMPARE(child->exitCode(), 0);
    }

    // Posts `requests` followed by a marker notice, and waits until the marker arrives: by then
    // everything before it was handled.
    void postAndSettle(QJsonArray requests)
    {
        // Counted first because the last notice may still be the marker of an earlier call. Only a
        // longer list that ends in the marker proves that this batch is done.
        const qsizetype before = m_services->notifications().size();
        // Appended last, so it gets the latest generated time and is handled last. The
        // restoreReady kind suits this because its notices are not throttled: the same marker can
        // be sent again and again within one test.
        requests.append(req(QStringLiteral("restoreReady"), {{QStringLiteral("name"), QStringLiteral("marker")}}));
        postFromChild(requests);
        QTRY_VERIFY_WITH_TIMEOUT(m_services->notifications().size() > before && lastSummary() == marker, 20000);
    }

    // The empty check is needed because constLast must not be called on an empty list.
    QString lastSummary() const
    {
        const auto notes = m_services->notifications();
        return notes.isEmpty() ? QString() : notes.constLast().summary;
    }

    // Pass the list size taken before posting as `from` to see only the notices of one batch.
    // Markers are removed wherever they stand, since a test that settles several times leaves
    // several.
    QList<DesktopServices::Notification> noticesBeforeMarker(qsizetype from = 0)
    {
        auto notes = m_services->notifications().mid(from);
        notes.removeIf([](const auto &n) { return n.summary == marker; });
        return notes;
    }

    // The record of recently shown notices belongs to the handler, so a new one starts with
    // nothing throttled. What is kept in UserDefaults, such as the unpaid notice dates, carries
    // over.
    void newHandler()
    {
        m_handler = std::make_unique<AppRequestHandler>(*m_model, *m_delegate);
    }

private slots:
    void initTestCase()
    {
        m_services = std::make_unique<DesktopServices>(DesktopServices::notificationServer);
        QVERIFY2(m_services->isConnected(), "no private session bus");
        m_container = std::make_unique<TempContainer>();
        m_clock = std::make_unique<FakeClock>();
        m_clock->install();
        QVERIFY(m_defaultsDir.isValid());
        // Put in place before the model and the handler are created, so that what they store goes
        // to a temporary file and not to the user's own settings.
        UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(m_defaultsDir.filePath(QStringLiteral("app.json"))));
        m_model = std::make_unique<DriveModel>();
        m_delegate = std::make_unique<RecordingDelegate>();
        newHandler();
        // The callback looks up m_handler each time it runs, so one observer serves all the
        // handlers that newHandler puts there.
        m_observer = observeAppRequests(this, [this] { m_handler->handleAppRequests(); });
        QVERIFY(m_observer);
    }

    void cleanupTestCase()
    {
        // The handler goes first because checkUnpaidNotices works with the defaults that the next
        // line takes away.
        m_handler.reset();
        UserDefaults::setStandardForTesting(nullptr);
    }

    // Qt Test calls this before each test function and also before each data row. Without the new
    // handler, the second row about b.txt would be throttled by the first, as the clock does not
    // move between them.
    void init()
    {
        newHandler();
        m_delegate->webPaths.clear();
        m_delegate->updateChecks = 0;
        m_services->clear();
    }

    // An empty title means that no notice may appear, an empty identifier skips the replacement
    // check, an empty webPath means no page is opened, and an empty clipboard means the text stays
    // as it was.
    void eachKind_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("webPath");
        QTest::addColumn<QString>("clipboard");
        const QString none;
        // Shared by the frozen row and the row without a tier, which pins that a missing tier is
        // treated like a frozen file.
        const QString archiveBody = QStringLiteral("To open it, right-click it in Finder and choose Restore from archive. It will be ready in up to 48 hours.");
        QTest::newRow("archived, restoring")
            << req(QStringLiteral("archivedOpen"), {{QStringLiteral("name"), QStringLiteral("a.pdf")}, {QStringLiteral("tier"), QStringLiteral("restoring")}})
            << QStringLiteral("\u201Ca.pdf\u201D is being restored") << QStringLiteral("It is coming back from the archive and will open within 48 hours.")
            << QStringLiteral("archived-a.pdf") << none << none;
        QTest::newRow("archived, frozen")
            << req(QStringLiteral("archivedOpen"), {{QStringLiteral("name"), QStringLiteral("a.pdf")}, {QStringLiteral("tier"), QStringLiteral("frozen")}})
            << QStringLiteral("\u201Ca.pdf\u201D is in the archive") << archiveBody << QStringLiteral("archived-a.pdf") << none << none;
        // The fallback name is used in the identifier as well as in the title.
        QTest::newRow("archived, no name or tier")
            << req(QStringLiteral("archivedOpen")) << QStringLiteral("\u201CA file\u201D is in the archive") << archiveBody
            << QStringLiteral("archived-A file") << none << none;
        QTest::newRow("open web") << req(QStringLiteral("openWeb"), {{QStringLiteral("path"), QStringLiteral("/org-files/o1?folder=f1")}})
                                  << none << none << none << QStringLiteral("/org-files/o1?folder=f1") << none;
        // A request that lacks its only useful field must have no effect at all, yet its file must
        // still be removed from the folder.
        QTest::newRow("open web without path") << req(QStringLiteral("openWeb")) << none << none << none << none << none;
        QTest::newRow("copy link") << req(QStringLiteral("copyLink"), {{QStringLiteral("url"), QStringLiteral("https://web.example/org-files/o1")}})
                                   << none << none << none << none << QStringLiteral("https://web.example/org-files/o1");
        QTest::newRow("copy link without url") << req(QStringLiteral("copyLink")) << none << none << none << none << none;
        // The identifier holds no file name, so a failed upload of another file replaces this
        // notice. The archived and restored identifiers do carry the name and stay apart for each
        // file.
        QTest::newRow("upload failed")
            << req(QStringLiteral("uploadFailed"), {{QStringLiteral("name"), QStringLiteral("b.txt")}, {QStringLiteral("detail"), QStringLiteral("Disk full")}})
            << QStringLiteral("\u201Cb.txt\u201D could not be uploaded") << QStringLiteral("Disk full") << QStringLiteral("upload-failed") << none << none;
        QTest::newRow("upload failed, no detail")
            << req(QStringLiteral("uploadFailed"), {{QStringLiteral("name"), QStringLiteral("b.txt")}})
            << QStringLiteral("\u201Cb.txt\u201D could not be uploaded") << QStringLiteral("It stays on this Mac. The drive will try again.")
            << QStringLiteral("upload-failed") << none << none;
        QTest::newRow("change refused")
            << req(QStringLiteral("changeRefused"), {{QStringLiteral("name"), QStringLiteral("c")}, {QStringLiteral("detail"), QStringLiteral("Read only")}})
            << QStringLiteral("\u201Cc\u201D was not changed") << QStringLiteral("Read only") << QStringLiteral("change-refused") << none << none;
        QTest::newRow("change refused, no detail")
            << req(QStringLiteral("changeRefused"), {{QStringLiteral("name"), QStringLiteral("c")}})
            << QStringLiteral("\u201Cc\u201D was not changed") << QStringLiteral("Vantrel did not allow this change, so it was put back.")
            << QStringLiteral("change-refused") << none << none;
        QTest::newRow("restore ready") << req(QStringLiteral("restoreReady"), {{QStringLiteral("name"), QStringLiteral("d.mov")}})
                                       << QStringLiteral("\u201Cd.mov\u201D is ready") << QStringLiteral("It is back from the archive and can be opened again.")
                                       << QStringLiteral("restored-d.mov") << none << none;
    }

    void eachKind()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, identifier);
        QFETCH(QString, webPath);
        QFETCH(QString, clipboard);
        // A known text makes it possible to tell an untouched clipboard from one that was cleared.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        postAndSettle({request});

        // init emptied the server's list, so everything in it belongs to this row.
        const auto notes = noticesBeforeMarker();
        if (title.isEmpty()) {
            QVERIFY2(notes.isEmpty(), qPrintable(summaries(notes).join(u'|')));
        } else {
            // The size is checked before notes[0] is read, here and in the identifier check below,
            // as each row with an identifier also has a title.
            QCOMPARE(notes.size(), 1);
            QCOMPARE(notes[0].summary, title);
            QCOMPARE(notes[0].body, body);
            QCOMPARE(notes[0].appName, QStringLiteral("Vantrel Tavisk"));
        }
        if (!identifier.isEmpty()) {
            // The identifier is what a later notice replaces: post one more under it.
            const uint id = notes[0].id;
            postNotice(QStringLiteral("again"), QString(), identifier);
            QTRY_COMPARE(lastSummary(), QStringLiteral("again"));
            // The server sees only numeric ids, so a match shows that the handler posted its
            // notice under exactly this identifier. Under another one, the new notice would not
            // name the first as the one it replaces.
            QCOMPARE(m_services->notifications().constLast().replacesId, id);
        }
        // The whole list is compared, so a page opened twice fails too.
        QCOMPARE(m_delegate->webPaths, webPath.isEmpty() ? QStringList() : QStringList{webPath});
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard.isEmpty() ? QStringLiteral("before") : clipboard);
        QCOMPARE(m_delegate->updateChecks, 0);
        QVERIFY(visibleAlerts().isEmpty());
        // Requests are used up even when they led to nothing; a file left behind would be handled
        // again at the next notification.
        QVERIFY(QDir(*AppRequest::directory()).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty());
    }

    void repeatedNoticesAreThrottled()
    {
        const auto upload = [](const QString &name) {
            return req(QStringLiteral("uploadFailed"), {{QStringLiteral("name"), name}});
        };
        // Seven requests give five notices. The second x is skipped, while y passes because
        // throttling goes by file name as well as kind. The second z is skipped although its tier
        // differs, so the tier plays no part. Both r notices pass, as restoreReady is not
        // throttled.
        postAndSettle({upload(QStringLiteral("x")), upload(QStringLiteral("x")), upload(QStringLiteral("y")),
                       req(QStringLiteral("archivedOpen"), {{QStringLiteral("name"), QStringLiteral("z")}, {QStringLiteral("tier"), QStringLiteral("restoring")}}),
                       req(QStringLiteral("archivedOpen"), {{QStringLiteral("name"), QStringLiteral("z")}, {QStringLiteral("tier"), QStringLiteral("frozen")}}),
                       req(QStringLiteral("restoreReady"), {{QStringLiteral("name"), QStringLiteral("r")}}),
                       req(QStringLiteral("restoreReady"), {{QStringLiteral("name"), QStringLiteral("r")}})});
        auto notes = noticesBeforeMarker();
        QCOMPARE(summaries(notes), (QStringList{QStringLiteral("\u201Cx\u201D could not be uploaded"), QStringLiteral("\u201Cy\u201D could not be uploaded"),
                                                QStringLiteral("\u201Cz\u201D is being restored"), QStringLiteral("\u201Cr\u201D is ready"),
                                                QStringLiteral("\u201Cr\u201D is ready")}));
        // Equal identifiers replace the earlier notice on the desktop.
        QCOMPARE(notes[1].replacesId, notes[0].id);
        // An archived notice has its own identifier and must not take the place of the upload
        // notice.
        QVERIFY(notes[2].id != notes[0].id);
        QCOMPARE(notes[4].replacesId, notes[3].id);

        // Just inside the window: still skipped. At 300 s: shown again.
        m_clock->advanceSeconds(299.5);
        // Earlier notices are still on the server, so only those from this index on count.
        qsizetype from = m_services->notifications().size();
        postAndSettle({upload(QStringLiteral("x"))});
        QVERIFY(noticesBeforeMarker(from).isEmpty());
        // 299.5 + 0.5 makes 300 seconds since x was last shown. The attempt skipped at 299.5 did
        // not start the window anew, or this one would be skipped as well.
        m_clock->advanceSeconds(0.5);
        from = m_services->notifications().size();
        postAndSettle({upload(QStringLiteral("x"))});
        QCOMPARE(summaries(noticesBeforeMarker(from)), QStringList{QStringLiteral("\u201Cx\u201D could not be uploaded")});
    }

    void staleRequestsAreDropped()
    {
        QJsonObject stale = req(QStringLiteral("openWeb"), {{QStringLiteral("path"), QStringLiteral("/old")}});
        // Sixty seconds old is past the limit, while the generated times, at most one second old,
        // are within it.
        stale.insert(QStringLiteral("at"), m_clock->nowReferenceSeconds() - 60);
        postAndSettle({stale, req(QStringLiteral("openWeb"), {{QStringLiteral("path"), QStringLiteral("/new")}})});
        // Both requests came ahead of the marker, so the old one has been dropped by now and is
        // not merely late.
        QCOMPARE(m_delegate->webPaths, QStringList{QStringLiteral("/new")});
    }

    void updateAlertShownOnce()
    {
        const QJsonObject update = req(QStringLiteral("updateRequired"));
        // postAndSettle cannot be used here: the open alert holds back what follows it, so a
        // marker would not arrive until the alert is answered.
        postFromChild({update, req(QStringLiteral("openWeb"), {{QStringLiteral("path"), QStringLiteral("/first")}})});
        QTRY_COMPARE_WITH_TIMEOUT(visibleAlerts().size(), 1, 20000);
        QMessageBox *alert = visibleAlerts().first();
        QCOMPARE(alert->text(), QStringLiteral("Please update Vantrel Tavisk"));
        QCOMPARE(alert->informativeText(),
                 QStringLiteral("This version can no longer sync your files. Update to keep the drive working. Your files stay on this Mac."));
        QCOMPARE(alert->defaultButton()->text(), QStringLiteral("Update"));
        QCOMPARE(buttonTexts(alert).size(), 2);
        QVERIFY(buttonTexts(alert).contains(QStringLiteral("Later")));
        // The model learns of the required update while the alert is still unanswered, so the
        // status line does not depend on the user's choice.
        QVERIFY(m_model->updateRequired());
        QVERIFY(m_model->statusText() != QStringLiteral("Drive is on"));
        // The rest of the drain waits for the answer.
        QVERIFY(m_delegate->webPaths.isEmpty());

        // A second notification while the alert is up: its requests are taken from the folder
        // and wait behind the first drain's; no second alert.
        postFromChild({update, req(QStringLiteral("openWeb"), {{QStringLiteral("path"), QStringLiteral("/second")}})});
        QTRY_VERIFY_WITH_TIMEOUT(QDir(*AppRequest::directory()).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty(), 20000);
        // The alert is on record before it is answered, which is what keeps the second request
        // from opening another.
        QTRY_VERIFY(m_handler->lastNotice().contains(QStringLiteral("update-required")));
        QCOMPARE(visibleAlerts().size(), 1);
        QVERIFY(m_delegate->webPaths.isEmpty());

        QVERIFY(clickButton(alert, QStringLiteral("Later")));
        // Answering lets the first drain go on, and the second follows it, so the pages open in
        // the order they were requested.
        QTRY_COMPARE(m_delegate->webPaths, (QStringList{QStringLiteral("/first"), QStringLiteral("/second")}));
        QVERIFY(visibleAlerts().isEmpty());
        QCOMPARE(m_delegate->updateChecks, 0);

        // Within six hours: the status asks for the update, no alert.
        m_clock->advanceSeconds(21599);
        // The clock is one second short of six hours (21600 s). The page request comes after the
        // update, so its arrival proves the update was handled without an alert to hold it back.
        postFromChild({update, req(QStringLiteral("openWeb"), {{QStringLiteral("path"), QStringLiteral("/third")}})});
        QTRY_COMPARE_WITH_TIMEOUT(m_delegate->webPaths.size(), 3, 20000);
        QVERIFY(visibleAlerts().isEmpty());

        // After six hours: shown again; "Update" checks for updates.
        m_clock->advanceSeconds(1);
        // 21599 + 1 reaches the full six hours since the first alert; the skipped request in
        // between did not extend the wait.
        postFromChild({update});
        QTRY_COMPARE_WITH_TIMEOUT(visibleAlerts().size(), 1, 20000);
        QVERIFY(clickButton(visibleAlerts().first(), QStringLiteral("Update")));
        QCOMPARE(m_delegate->updateChecks, 1);
        QTRY_VERIFY(visibleAlerts().isEmpty());
    }

    void unpaidNoticeOncePerDay()
    {
        // Only o1 has a name here. o2 is connected but unnamed and gets "An organization", o3 is
        // offline and not unpaid, and o4 is unpaid but not connected, so two notices are expected.
        m_model->setOrganizations({{QStringLiteral("o1"), QStringLiteral("Acme")}});
        m_model->setConnected({QStringLiteral("o1"), QStringLiteral("o2"), QStringLiteral("o3")});
        m_model->setHealth({{QStringLiteral("o1"), DriveModel::Health::unpaid},
                            {QStringLiteral("o2"), DriveModel::Health::unpaid},
                            {QStringLiteral("o3"), DriveModel::Health::offline},
                            {QStringLiteral("o4"), DriveModel::Health::unpaid}});
        int checks = 0;
        // Returns what one check posted, as sorted "summary|body" strings. Sorting keeps the order
        // in which organizations are visited out of the comparison.
        const auto check = [&] {
            const qsizetype from = m_services->notifications().size();
            m_handler->checkUnpaidNotices();
            // Notices go out in order: once this one is there, the check's are too.
            const QString end = QStringLiteral("end of check ") + QString::number(++checks);
            postNotice(end, QString(), QStringLiteral("end"));
            // QTRY_COMPARE leaves its function with a plain return, which does not compile in a
            // lambda that returns a list. The inner lambda returns nothing and so can hold it.
            [&] { QTRY_COMPARE(lastSummary(), end); }();
            auto notes = m_services->notifications().mid(from);
            if (!notes.isEmpty())
                notes.removeLast();
            QStringList seen;
            for (const auto &n : notes)
                seen << n.summary + QLatin1Char('|') + n.body;
            seen.sort();
            return seen;
        };
        // The leading bar is the separator that check puts between summary and body.
        const QString body = QStringLiteral("|Uploads are paused until the storage balance is paid. Open the Files page to top up.");
        const QStringList both{QStringLiteral("Acme: storage needs a top-up") + body, QStringLiteral("An organization: storage needs a top-up") + body};
        QCOMPARE(check(), both);
        QCOMPARE(UserDefaults::standard().date(QStringLiteral("unpaidNotice.o1")), m_clock->now());
        // Organizations that got no notice have no date stored either, so their day has not been
        // used up.
        QVERIFY(!UserDefaults::standard().contains(QStringLiteral("unpaidNotice.o3")));
        QVERIFY(!UserDefaults::standard().contains(QStringLiteral("unpaidNotice.o4")));

        // One second short of a day (86400 s).
        m_clock->advanceSeconds(86399);
        QCOMPARE(check(), QStringList());
        // The dates outlive the handler: a new launch the same day says nothing either.
        newHandler();
        QCOMPARE(check(), QStringList());
        // Now a full day since the first notices. The two silent checks in between did not move
        // the stored dates.
        m_clock->advanceSeconds(1);
        QCOMPARE(check(), both);
    }

    void noticesNeedTheServer()
    {
        // With no server to take the notice, the posting must still finish, so that callers
        // waiting on it are not left hanging.
        m_services->setAvailable(DesktopServices::notificationServer, false);
        bool finished = false;
        auto task = [&]() -> QCoro::Task<void> {
            auto posting = notify(QStringLiteral("hidden"), QString(), QStringLiteral("h"));
            co_await posting;
            finished = true;
        }();
        QTRY_VERIFY(finished);
        m_services->setAvailable(DesktopServices::notificationServer, true);
        postNotice(QStringLiteral("shown"), QString(), QStringLiteral("h"));
        // Only the second notice shows up, so the first was not kept back and delivered once the
        // server returned.
        QTRY_COMPARE(summaries(m_services->notifications()), QStringList{QStringLiteral("shown")});
        // Zero means a new notice. The lost one left no id under "h", although both use that
        // identifier.
        QCOMPARE(m_services->notifications().first().replacesId, 0u);
    }
};

VT_DESKTOP_TEST_MAIN(ShellRequestsTest)
#include "tst_shell_requests.moc"

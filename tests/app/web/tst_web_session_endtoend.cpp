// One shared sign-in, end to end: the real web window with the development backend's web
// application (its own sign-in form and client), the real drive model and session store, and
// the session sync between them. The native side's time runs on the fake clock, so that a
// session can be near its end for the app while the page's own client, on real time, leaves
// it alone.
#include "tests/devbackend/BackendHarness.h"
#include "web/DropWebView.h"
#include "tests/app/support/PrivateBus.h"
#include "web/SessionSync.h"
#include "session/SharedConfig.h"
#include "tests/support/TempContainer.h"
#include "defaults/UserDefaults.h"
#include "web/WebProfile.h"
#include "tests/app/web/WebSessionTestSupport.h"
#include "web/WebWindowController.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdlib>

using namespace vt;
using namespace vt::test;

namespace {

// The page's own client keeps its session under this key, and the tests here only read it. It is
// pasted into single-quoted script text without escaping, so it must hold no quote or backslash.
const QString kPageKey = QStringLiteral("sb-localhost-auth-token");
const QString kDemo = QStringLiteral("demo@vantrel.test");

} // namespace

// The slots depend on their order, which Qt Test takes from the declarations: the first signs in,
// the second refreshes that session, the third signs it out, and the last starts from the
// signed-out state this leaves. Nothing resets the page, the store or the clock between them, so a
// slot that fails early can take the later ones with it.
class TstWebSessionEndToEnd : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC)};
    FixedRandom m_random{0};
    QTemporaryDir m_home;
    std::unique_ptr<TempContainer> m_container;
    std::unique_ptr<BackendHarness> m_backend;
    std::unique_ptr<DriveModelFixture> m_drive;
    // Borrowed from m_drive, which owns the model; cleared before the fixture goes.
    DriveModel *m_model = nullptr;
    std::unique_ptr<WebWindowController> m_web;

    QWebEnginePage *page() const { return m_web->webView()->page(); }
    QVariant js(const QString &script) { return runScript(page(), script); }

    // The application has routed `path` and finished drawing it.
    bool shows(const QString &path)
    {
        // The conditions run in order on each poll, so the script is asked only once the path
        // matches and loading has ended. The path alone is not enough, because it can change
        // before the page has drawn its content.
        return QTest::qWaitFor([&] {
            return page()->url().path() == path && !page()->isLoading()
                   && js(QStringLiteral("document.body.dataset.ready === 'true'")) == QVariant(true);
        }, 30000);
    }

    QJsonObject pageSession()
    {
        // A missing entry, or one that is not plain JSON, comes out as an empty object rather than
        // an error. Two absent fields therefore compare equal, so a test has to check that a token
        // exists before comparing with it.
        return QJsonDocument::fromJson(js(QStringLiteral("localStorage.getItem('%1')").arg(kPageKey)).toString().toUtf8())
            .object();
    }

    // One run of the session sync, as the window's page-finished hook and the timer start it.
    bool sync() { return bool(finish(syncSession(*m_web, *m_model, SessionStore::shared()))); }

    QStringList organizationNames() const
    {
        QStringList names;
        for (const Organization &o : m_model->organizations())
            names << o.name;
        // Sorted so that comparisons do not depend on the order in which the model lists them.
        names.sort();
        return names;
    }

    // File-sync calls the page made since the log was last cleared (the page sends its own
    // device id), with their status.
    QList<int> pageSyncStatuses()
    {
        const QString device = js(QStringLiteral("localStorage.getItem('vantrel-web-device-id')")).toString();
        QList<int> out;
        // Reading also clears the log, so each call returns just what came in since the previous
        // one.
        const QJsonArray log = m_backend->control(QStringLiteral("requests"), {{"clear", true}}).value("requests").toArray();
        for (const QJsonValue &v : log) {
            const QJsonObject r = v.toObject();
            // The app talks to the same backend, so the path alone would not tell its calls from
            // the page's; the device id does.
            if (r.value("path").toString().contains(QLatin1String("org-files-sync-v1")) && r.value("device_id").toString() == device)
                out << r.value("status").toInt();
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // The user's files, defaults, container, clock and random source are all replaced before
        // the model and the window are built, so that neither starts out on the real ones.
        keepUserFilesIn(m_home.path());
        UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(m_home.filePath(QStringLiteral("app.json"))));
        m_container = std::make_unique<TempContainer>();
        m_clock.install();
        RandomSource::setShared(&m_random);
        SessionStore::shared().setAppExtensionForTesting(false);

        m_backend = std::make_unique<BackendHarness>();
        QVERIFY(m_backend->start());
        // The addresses are known only once the backend has started, and they have to be in the
        // environment before the model and the window are created.
        qputenv("VANTREL_WEB_BASE_URL", m_backend->backend().webBaseUrl().toString().toUtf8());
        qputenv("VANTREL_API_BASE_URL", m_backend->backend().apiBaseUrl().toString().toUtf8());
        qputenv("VANTREL_SERVICE_DOMAIN", "localhost");
        qputenv("VANTREL_CA_CERT", m_backend->backend().caPath().toUtf8());
        // If the configuration did not pick up the environment, the test stops here instead of
        // running against another address.
        QCOMPARE(webBaseURL(), m_backend->backend().webBaseUrl());
        QCOMPARE(apiBaseURL(), m_backend->backend().apiBaseUrl());

        m_drive = std::make_unique<DriveModelFixture>(m_clock, m_random, m_home.filePath(QStringLiteral("system")));
        m_model = m_drive->model.get();

        m_web = std::make_unique<WebWindowController>();
        m_web->window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_web->window()));
        QVERIFY(shows(QStringLiteral("/")));
    }

    void cleanupTestCase()
    {
        // The window goes before the model that its page was synced with.
        m_web.reset();
        m_model = nullptr;
        m_drive.reset();
        UserDefaults::setStandardForTesting(nullptr);
    }

    void signInOnThePageIsAdopted()
    {
        // The trailing true gives the script a value to compare: if an element is missing, the
        // script throws and the comparison fails.
        QCOMPARE(js(QStringLiteral("document.getElementById('email').value = '%1';"
                                   "document.getElementById('password').value = '%2';"
                                   "document.getElementById('sign-in-button').click(); true")
                        .arg(kDemo, BackendHarness::password())),
                 QVariant(true));
        QVERIFY(shows(QStringLiteral("/org-files")));
        const QJsonObject onPage = pageSession();
        // Without this check, a missing token would read as empty text and could match an equally
        // empty one below.
        QVERIFY(onPage.value("refresh_token").isString());

        QVERIFY(sync());
        const auto &held = m_model->session();
        QVERIFY(held);
        QCOMPARE(held->email, kDemo);
        QCOMPARE(held->source, std::optional<QString>(QStringLiteral("web")));
        QCOMPARE(held->refreshToken, onPage.value("refresh_token").toString());
        QCOMPARE(SessionStore::shared().loadSession()->refreshToken, held->refreshToken);
        QCOMPARE(organizationNames(), QStringList({"Harbor Research", "Northwind Studio"}));
        // An hour left and the page online: the page refreshes its own session.
        QVERIFY(SessionStore::shared().webOwnsRefresh());

        // A second run with nothing changed must leave both sides alone: the store and the page
        // still hold the token read before the first run.
        QVERIFY(sync());
        QCOMPARE(SessionStore::shared().loadSession()->refreshToken, onPage.value("refresh_token").toString());
        QCOMPARE(pageSession().value("refresh_token"), onPage.value("refresh_token"));
    }

    void nativeRefreshReachesThePage()
    {
        // A copy, because the sync below replaces the stored session. It relies on the sign-in
        // adopted by the previous slot.
        const StoredSession before = *SessionStore::shared().loadSession();
        // For the app the page's session now has 30 s left: too little to leave to the page.
        m_clock.setNow(before.expiresAt.addSecs(-30));
        // Called only to empty the log, so that the statuses read later belong to requests made
        // after this point.
        pageSyncStatuses();
        // Set up before the sync, which starts the reload; a spy made afterwards could miss its
        // end.
        QSignalSpy reloaded(page(), &QWebEnginePage::loadFinished);
        QVERIFY(sync());
        QVERIFY(!SessionStore::shared().webOwnsRefresh());
        const StoredSession after = *SessionStore::shared().loadSession();
        QVERIFY(after.refreshToken != before.refreshToken);
        // The app did the refresh, yet the session still counts as the page's, which is why
        // signing out on the page drops it in the next slot.
        QCOMPARE(after.source, std::optional<QString>(QStringLiteral("web")));
        QCOMPARE(m_model->session()->refreshToken, after.refreshToken);

        // The page holds the new tokens, was reloaded, and its requests with them succeed.
        QTRY_VERIFY_WITH_TIMEOUT(!reloaded.isEmpty(), 30000);
        // The end of loading comes before the application has routed and drawn, so this waits for
        // that too before the storage is read.
        QVERIFY(shows(QStringLiteral("/org-files")));
        const QJsonObject onPage = pageSession();
        QCOMPARE(onPage.value("refresh_token").toString(), after.refreshToken);
        QCOMPARE(onPage.value("access_token").toString(), after.accessToken);
        QCOMPARE(js(QStringLiteral("document.getElementById('items') !== null")), QVariant(true));
        const QList<int> statuses = pageSyncStatuses();
        // all_of is true for an empty list, so without this check a page that sent no requests
        // would pass.
        QVERIFY(!statuses.isEmpty());
        QVERIFY(std::all_of(statuses.cbegin(), statuses.cend(), [](int s) { return s == 200; }));

        // With an hour left again the page owns refresh once more.
        QVERIFY(sync());
        QVERIFY(SessionStore::shared().webOwnsRefresh());
        // The same token as before shows that this run did not refresh a second time.
        QCOMPARE(SessionStore::shared().loadSession()->refreshToken, after.refreshToken);
    }

    void signOutOnThePageDropsItsSession()
    {
        m_web->open(QStringLiteral("/index.html"));
        QVERIFY(shows(QStringLiteral("/index.html")));
        QCOMPARE(js(QStringLiteral("document.getElementById('sign-out').click(); true")), QVariant(true));
        QVERIFY(shows(QStringLiteral("/")));
        // Waited for separately, since a drawn start page does not prove that the entry is gone.
        // The sync must not run earlier, or it could still find the old session.
        QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("localStorage.getItem('%1') === null").arg(kPageKey)) == QVariant(true), 30000);

        QVERIFY(sync());
        QVERIFY(!m_model->session());
        QVERIFY(!SessionStore::shared().loadSession());
        QVERIFY(m_model->organizations().isEmpty());
    }

    void signOutOnThePageKeepsTheAppsOwnSignIn()
    {
        // Signs in through the model, not the form, so the page stays signed out and the session
        // carries no source.
        QVERIFY(finish(m_model->signIn(kDemo, BackendHarness::password())));
        QVERIFY(m_model->session());
        QCOMPARE(m_model->session()->source, std::nullopt);
        const QString native = m_model->session()->refreshToken;

        // The page is as signed out as in the previous slot, but the outcome is the opposite:
        // there the session came from "web" and was dropped, here it has no source and stays.
        QVERIFY(sync());
        QVERIFY(m_model->session());
        QCOMPARE(m_model->session()->refreshToken, native);
        QCOMPARE(SessionStore::shared().loadSession()->refreshToken, native);
        QCOMPARE(organizationNames(), QStringList({"Harbor Research", "Northwind Studio"}));
    }
};

int main(int argc, char **argv)
{
    ::vt::test::startPrivateSessionBus();
    prepareWebEngine();
    // The platform is chosen when QApplication is constructed, so it is set first, replacing any
    // value from outside. A DISPLAY of ":0" gives xcb; an unset or empty one gives offscreen.
    const char *display = std::getenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen", 1);
    QApplication app(argc, argv);
    // Declared after the application object, so whatever the test still holds is destroyed while
    // that object exists.
    TstWebSessionEndToEnd tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_web_session_endtoend.moc"

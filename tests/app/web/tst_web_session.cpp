// The session exchange's scripts against the development backend's real web application in a
// web view: reading the page's session, rewriting it, the reload rules of a
// push, and the online test.
#include "tests/devbackend/BackendHarness.h"
#include "tests/support/FakeClock.h"
#include "session/SharedConfig.h"
#include "web/WebProfile.h"
#include "web/WebSession.h"
#include "tests/app/web/WebSessionTestSupport.h"

#include <QApplication>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>


using namespace vt;
using namespace vt::test;

namespace {

// Keys the page's own client does not own, so it leaves them alone.
const QString kWebKey = QStringLiteral("sb-test-auth-token");
const QString kOtherKey = QStringLiteral("sb-other-auth-token");
const QString kPasskeyKey = QStringLiteral("vantrel-passkey-pilot-session");

QString jsonText(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// A script string literal for `text`.
QString literal(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QJsonObject pageSession(const QString &refresh, double expiresAt, const QString &user = QStringLiteral("user-1"))
{
    return {{"access_token", "a-" + refresh},
            {"refresh_token", refresh},
            {"expires_at", expiresAt},
            {"user", QJsonObject{{"id", user}, {"email", user + "@vantrel.test"}}}};
}

StoredSession session(const QString &refresh, const QDateTime &expiresAt)
{
    StoredSession s;
    s.accessToken = "a-" + refresh;
    s.refreshToken = refresh;
    s.expiresAt = expiresAt;
    s.userId = QStringLiteral("user-1");
    return s;
}

// Counts the reloads asked of it; they start later, so a load signal cannot tell.
class RecordingPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;
    int reloads = 0;
    void triggerAction(WebAction action, bool checked = false) override
    {
        reloads += action == Reload;
        QWebEnginePage::triggerAction(action, checked);
    }
};

} // namespace

class TstWebSession : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC)};
    std::unique_ptr<BackendHarness> m_backend;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<QWidget> m_other;
    std::unique_ptr<QWebEngineProfile> m_profile;
    QWebEngineView *m_view = nullptr;
    RecordingPage *m_page = nullptr;
    WebSessionExchange *m_exchange = nullptr;
    int m_deferred = 0;

    QWebEnginePage *page() const { return m_view->page(); }

    QVariant js(const QString &script) { return runScript(page(), script); }

    // The task's answer; none when it failed or did not end.
    template<typename T>
    std::optional<T> await(QCoro::Task<T> task)
    {
        const auto out = finish(std::move(task));
        return out ? (*out)->value : std::nullopt;
    }

    // Loads `url` and waits until the web application's script has run (or, for a page that is
    // not the application, until it finished loading).
    bool load(const QUrl &url, bool webApp = true)
    {
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        m_view->load(url);
        // A load stopped just before may still report its end first.
        const auto succeeded = [&] {
            return std::any_of(finished.cbegin(), finished.cend(), [](const QList<QVariant> &args) { return args.value(0).toBool(); });
        };
        if (!QTest::qWaitFor(succeeded, 30000))
            return false;
        return !webApp
               || QTest::qWaitFor([&] { return js(QStringLiteral("document.body.dataset.ready === 'true'")) == QVariant(true); },
                                  30000);
    }
    bool loadApp() { return load(m_backend->web(QStringLiteral("/"))); }

    void store(const QString &key, const QString &value)
    {
        QCOMPARE(js(QStringLiteral("localStorage.setItem(%1, %2); localStorage.getItem(%1)").arg(literal(key), literal(value))),
                 QVariant(value));
    }
    QString stored(const QString &key) { return js(QStringLiteral("localStorage.getItem(%1)").arg(literal(key))).toString(); }

    // A mark in the current document: gone once the page has been reloaded.
    void mark() { QCOMPARE(js(QStringLiteral("window.vtMark = 1; window.vtMark")), QVariant(1)); }
    bool marked() { return js(QStringLiteral("window.vtMark === 1")) == QVariant(true); }

    bool activate(QWidget *w)
    {
        w->activateWindow();
        return QTest::qWaitFor([w] { return w->isActiveWindow(); }, 10000);
    }

private slots:
    void initTestCase()
    {
        m_clock.install();
        m_backend = std::make_unique<BackendHarness>();
        QVERIFY(m_backend->start());
        qputenv("VANTREL_SERVICE_DOMAIN", "localhost");
        qputenv("VANTREL_CA_CERT", m_backend->backend().caPath().toUtf8());
        QCOMPARE(serviceDomain(), QStringLiteral("localhost"));

        m_window = std::make_unique<QWidget>();
        m_window->resize(900, 700);
        m_profile = std::make_unique<QWebEngineProfile>(); // off the record: nothing outlives the test
        m_view = new QWebEngineView(m_window.get());
        m_page = new RecordingPage(m_profile.get(), m_view);
        m_view->setPage(m_page);
        (new QVBoxLayout(m_window.get()))->addWidget(m_view);
        // Only the backend's own certificate authority is trusted beyond the system.
        connect(page(), &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError &error) {
            QWebEngineCertificateError answer = error;
            if (chainVerifiesWithCA(error.certificateChain(), error.url().host(), extraCACertificatePath()))
                answer.acceptCertificate();
            else
                answer.rejectCertificate();
        });
        m_exchange = new WebSessionExchange(m_view, m_window.get(), [this] { ++m_deferred; }, m_window.get());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_other = std::make_unique<QWidget>();
        m_other->resize(200, 100);
        m_other->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_other.get()));
    }

    void init()
    {
        QVERIFY(loadApp());
        js(QStringLiteral("localStorage.clear()"));
        m_deferred = 0;
    }

    void cleanupTestCase()
    {
        m_exchange = nullptr;
        m_window.reset(); // the view and its page go before their profile
        m_other.reset();
        m_profile.reset();
    }

    void readsTheStoredSession()
    {
        const auto read = [this] { return await(m_exchange->readWebSession()).value_or(WebSessionRead{}); };
        QCOMPARE(read().kind, WebSessionRead::signedOut);
        store(QStringLiteral("sb-unrelated"), jsonText(pageSession("r-x", 2e9)));
        QCOMPARE(read().kind, WebSessionRead::signedOut);

        const double expiry = double(m_clock.now().toSecsSinceEpoch() + 3600);
        store(kPasskeyKey, jsonText(pageSession("r-passkey", expiry)));
        QCOMPARE(read().session->refreshToken, QStringLiteral("r-passkey"));
        store(kWebKey, jsonText(pageSession("r-web", expiry)));
        WebSessionRead got = read();
        QCOMPARE(got.kind, WebSessionRead::found);
        QCOMPARE(got.session->refreshToken, QStringLiteral("r-web"));
        QCOMPARE(got.session->userId, QStringLiteral("user-1"));
        QCOMPARE(got.session->expiresAt, QDateTime::fromSecsSinceEpoch(qint64(expiry), Qt::UTC));
        QCOMPARE(got.session->source, std::optional<QString>(QStringLiteral("web")));

        store(kWebKey, "base64-" + QString::fromLatin1(jsonText(pageSession("r-b64", expiry)).toUtf8().toBase64()));
        QCOMPARE(read().session->refreshToken, QStringLiteral("r-b64"));

        // A dump that throws is no answer, not a signed-out page.
        js(QStringLiteral("JSON.stringify = () => { throw new Error('broken'); }"));
        QCOMPARE(read().kind, WebSessionRead::unavailable);
    }

    void scriptErrorsAreNoAnswer()
    {
        const auto eval = [this](const QString &body) { return await(m_exchange->evaluate(body)).value_or(std::nullopt); };
        QVERIFY(!eval(QStringLiteral("throw new Error('x');")));
        QVERIFY(!eval(QStringLiteral("return undefinedName.x;")));
        QVERIFY(!eval(QStringLiteral("return (;")));
        const auto text = eval(QStringLiteral("return 'yes';"));
        QVERIFY(text && text->typeId() == QMetaType::QString);
        const auto flag = eval(QStringLiteral("return false;"));
        QVERIFY(flag && flag->typeId() == QMetaType::Bool && !flag->toBool());
    }

    void writesTheSessionIntoThePage()
    {
        const double old = double(m_clock.now().toSecsSinceEpoch() + 30);
        QJsonObject wrapped{{"currentSession", pageSession("r-old", old)}, {"expiresAt", old}};
        store(kWebKey, jsonText(wrapped));
        const QString b64 = "base64-" + QString::fromLatin1(jsonText(pageSession("r-old", old)).toUtf8().toBase64());
        store(kOtherKey, b64);
        store(kPasskeyKey, jsonText(pageSession("r-old", old)));

        const QDateTime expires = m_clock.now().addMSecs(3600 * 1000 + 900);
        QCOMPARE(await(m_exchange->writeSessionToPage(session("r-new", expires), "r-old")), std::optional(true));
        const QJsonObject outer = QJsonDocument::fromJson(stored(kWebKey).toUtf8()).object();
        const QJsonObject inner = outer.value("currentSession").toObject();
        QCOMPARE(inner.value("access_token").toString(), QStringLiteral("a-r-new"));
        QCOMPARE(inner.value("refresh_token").toString(), QStringLiteral("r-new"));
        QCOMPARE(inner.value("expires_at").toDouble(), double(expires.toSecsSinceEpoch()));
        QCOMPARE(inner.value("expires_in").toDouble(), 3600.0);
        QCOMPARE(inner.value("user").toObject().value("id").toString(), QStringLiteral("user-1"));
        QCOMPARE(outer.value("expiresAt").toDouble(), old); // the rest of the entry stays
        QCOMPARE(stored(kOtherKey), b64);
        QCOMPARE(QJsonDocument::fromJson(stored(kPasskeyKey).toUtf8()).object().value("refresh_token").toString(),
                 QStringLiteral("r-old"));

        // Only entries that still hold the expected token are rewritten.
        QCOMPARE(await(m_exchange->writeSessionToPage(session("r-newer", expires), "r-old")), std::optional(false));
        // An expired session goes in with no time left.
        QCOMPARE(await(m_exchange->writeSessionToPage(session("r-late", m_clock.now().addSecs(-100)), "r-new")),
                 std::optional(true));
        const QJsonObject late = QJsonDocument::fromJson(stored(kWebKey).toUtf8()).object().value("currentSession").toObject();
        QCOMPARE(late.value("refresh_token").toString(), QStringLiteral("r-late"));
        QCOMPARE(late.value("expires_in").toDouble(), 0.0);

        // Text that hostile values could break out of stays data.
        const QString odd = QStringLiteral("\"); localStorage.clear(); (\"\u2028'`${x}");
        QCOMPARE(await(m_exchange->writeSessionToPage(session(odd, expires), "r-late")), std::optional(true));
        QCOMPARE(QJsonDocument::fromJson(stored(kWebKey).toUtf8()).object().value("currentSession").toObject()
                     .value("refresh_token").toString(), odd);
        QCOMPARE(stored(kOtherKey), b64);

        // A value that is not JSON ends the walk without an update.
        js(QStringLiteral("localStorage.clear()"));
        store(kWebKey, QStringLiteral("{not json"));
        QCOMPARE(await(m_exchange->writeSessionToPage(session("r-x", expires), "r-old")), std::optional(false));
    }

    void pushReloadsUnlessTheUserTypes()
    {
        const double expiry = double(m_clock.now().toSecsSinceEpoch() + 30);
        const StoredSession fresh = session("r-new", m_clock.now().addSecs(3600));
        const auto push = [&] { return bool(finish(m_exchange->pushSession(fresh, "r-old"))); };
        const auto focusInput = [this] {
            return js(QStringLiteral("document.getElementById('email').focus(); document.activeElement.id"))
                   == QVariant(QStringLiteral("email"));
        };

        m_page->reloads = 0;

        // Nothing rewritten (the entry is stored base64-encoded): no reload, nothing owed.
        store(kWebKey, "base64-" + QString::fromLatin1(jsonText(pageSession("r-old", expiry)).toUtf8().toBase64()));
        mark();
        QVERIFY(push());
        QCOMPARE(m_page->reloads, 0);
        QVERIFY(marked());
        QCOMPARE(m_deferred, 0);

        // Typing in the active window: the reload waits for the window's next activation.
        QVERIFY(activate(m_window.get()));
        store(kWebKey, jsonText(pageSession("r-old", expiry)));
        QVERIFY(focusInput());
        QVERIFY(push());
        QCOMPARE(m_deferred, 1);
        QCOMPARE(m_page->reloads, 0);
        QVERIFY(marked());
        QCOMPARE(QJsonDocument::fromJson(stored(kWebKey).toUtf8()).object().value("refresh_token").toString(),
                 QStringLiteral("r-new"));

        // The active window without a focused field: reloaded now.
        store(kWebKey, jsonText(pageSession("r-old", expiry)));
        js(QStringLiteral("document.activeElement.blur()"));
        QSignalSpy reloaded(page(), &QWebEnginePage::loadFinished);
        QVERIFY(push());
        QCOMPARE(m_page->reloads, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!reloaded.isEmpty(), 30000);
        QVERIFY(!marked());
        QCOMPARE(m_deferred, 1);

        // Typing, but the window is in the background: reloaded now.
        QTRY_VERIFY_WITH_TIMEOUT(js(QStringLiteral("document.body.dataset.ready === 'true'")) == QVariant(true), 30000);
        QVERIFY(activate(m_other.get()));
        QVERIFY(!m_window->isActiveWindow());
        store(kWebKey, jsonText(pageSession("r-old", expiry)));
        mark();
        QVERIFY(focusInput());
        reloaded.clear();
        m_page->reloads = 0;
        QVERIFY(push());
        QCOMPARE(m_page->reloads, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!reloaded.isEmpty(), 30000);
        QVERIFY(!marked());
        QCOMPARE(m_deferred, 1);
    }

    void onlineOnlyOnAServicePageThatAnswers()
    {
        const auto online = [this] { return await(m_exchange->isWebOnline()).value_or(true); };
        QVERIFY(online());
        js(QStringLiteral("Object.defineProperty(navigator, 'onLine', { get() { return 'yes'; }, configurable: true })"));
        QVERIFY(!online());
        js(QStringLiteral("Object.defineProperty(navigator, 'onLine', { get() { throw new Error('no'); }, configurable: true })"));
        QVERIFY(!online());
    }

    void stillLoadingIsNotOnline()
    {
        // A server on the service's host that takes the connection and never answers.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        m_view->load(QUrl(QStringLiteral("https://localhost:%1/").arg(silent.serverPort())));
        QTRY_VERIFY_WITH_TIMEOUT(page()->isLoading(), 30000);
        QVERIFY(!await(m_exchange->isWebOnline()).value_or(true));
        m_view->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!page()->isLoading(), 30000);
    }

    void otherPagesAreUnavailable()
    {
        const auto check = [this](const char *what) {
            const auto read = await(m_exchange->readWebSession());
            QVERIFY2(read && read->kind == WebSessionRead::unavailable, what);
            QVERIFY2(!await(m_exchange->isWebOnline()).value_or(true), what);
            QVERIFY2(!await(m_exchange->writeSessionToPage(session("r-new", m_clock.now().addSecs(3600)), "r-old"))
                          .value_or(true),
                     what);
        };
        // The same application under a host outside the service, holding a session.
        QUrl other = m_backend->web(QStringLiteral("/"));
        other.setHost(QStringLiteral("127.0.0.1"));
        QVERIFY(load(other));
        store(kWebKey, jsonText(pageSession("r-old", double(m_clock.now().toSecsSinceEpoch() + 3600))));
        check("another host");
        QCOMPARE(QJsonDocument::fromJson(stored(kWebKey).toUtf8()).object().value("refresh_token").toString(),
                 QStringLiteral("r-old"));

        // A local document such as the offline page.
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        m_view->setHtml(QStringLiteral("<h1>You are offline</h1>"));
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
        check("local document");
    }
};

int main(int argc, char **argv)
{
    prepareWebEngine();
    // Which window is active is this process's alone: on a shared X display a parallel test's
    // window could take the focus from ours in the middle of a check.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    TstWebSession tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_web_session.moc"

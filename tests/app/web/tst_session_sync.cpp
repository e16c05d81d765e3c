// The periodic session sync against a scripted page, the real session store on a temporary
// container, the real drive model, and a scripted token service, on the fake clock.
#include "tests/app/drive/DriveTestSupport.h"
#include "web/SessionSync.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"
#include "defaults/UserDefaults.h"
#include "tests/app/web/WebSessionTestSupport.h"

#include <QTemporaryDir>

using namespace vt;
using namespace vt::test;

namespace {

// A page whose answers the test sets, recording what the sync asks of it.
class FakePage final : public WebSessionPage {
public:
    WebSessionRead read;
    bool online = true;
    int onlineAsks = 0;
    QList<QPair<StoredSession, QString>> pushes;

    QCoro::Task<WebSessionRead> readWebSession() override
    {
        // A copy: GCC 12 moves from a member named in co_return.
        WebSessionRead answer = read;
        co_return answer;
    }
    // Records the push and leaves `read` alone, so a later run on the same page would still read
    // the earlier tokens.
    QCoro::Task<void> pushSession(StoredSession session, QString previousRefreshToken) override
    {
        pushes.append({session, previousRefreshToken});
        co_return;
    }
    QCoro::Task<bool> isWebOnline() override
    {
        ++onlineAsks;
        co_return online;
    }
};

enum class TokenAnswer { fresh, refused, transient };

// One sync run: the fields down to `token` set the scene, those after it state the expected end.
// The defaults describe a page signed in as user-1 for another hour and, once storedExpiry is set,
// a matching stored session, so a row sets what differs. An expectation left alone means no
// session, no push and no token request.
struct Row {
    const char *name;
    // Seconds from now until the sessions expire; no stored expiry: nothing stored.
    std::optional<double> storedExpiry;
    QString storedUser = QStringLiteral("user-1");
    // The same token syncRuns gives the page's session, so by default both sides hold one session
    // and a row must rename it to make them differ.
    QString storedRefresh = QStringLiteral("r-page");
    // Empty stands for the app's own sign-in, as in the row where an email session outlives the
    // page's sign-out.
    std::optional<QString> storedSource = QStringLiteral("web");
    WebSessionRead::Kind page = WebSessionRead::found;
    double pageExpiry = 3600;
    QString pageUser = QStringLiteral("user-1");
    bool online = true;
    TokenAnswer token = TokenAnswer::fresh;

    bool ownsRefresh = false;
    bool asksOnline = false;
    // What "session.json" and the drive model hold afterwards (none: no session).
    std::optional<QString> storedAfter;
    std::optional<QString> modelAfter;
    // Pushes into the page: the new refresh token and the one it replaces.
    QList<QPair<QString, QString>> pushes;
    int tokenRequests = 0;
    bool expired = false;
};

const QList<Row> &rows()
{
    static const QList<Row> list = [] {
        QList<Row> l;
        // Begins from a fresh Row, so the reused `r` carries nothing over from the row before.
        const auto named = [](const char *name) {
            Row r;
            r.name = name;
            return r;
        };
        Row r;

        r = named("nothing stored: the page's session is adopted and owns refresh");
        r.page = WebSessionRead::found, r.ownsRefresh = true, r.asksOnline = true;
        r.storedAfter = r.modelAfter = QStringLiteral("r-page");
        l.append(r);

        r = named("same tokens, more than 60 s left, online: the page refreshes");
        r.storedExpiry = 200, r.pageExpiry = 200, r.ownsRefresh = true, r.asksOnline = true;
        r.storedAfter = r.modelAfter = QStringLiteral("r-page");
        l.append(r);

        r = named("same tokens, exactly 60 s left: refreshed natively and pushed in the same run");
        // The boundary itself: 60 s counts as too little for the page, and with the fake clock the
        // remainder is still exactly 60 when the sync looks. The page is not asked whether it is
        // online.
        r.storedExpiry = 60, r.pageExpiry = 60, r.ownsRefresh = false, r.asksOnline = false;
        r.storedAfter = r.modelAfter = QStringLiteral("r-fresh");
        r.pushes = {{"r-fresh", "r-page"}}, r.tokenRequests = 1;
        l.append(r);

        r = named("same tokens, page offline: refreshed natively and pushed");
        // 200 s would leave the refresh to the page, as two rows up; the offline answer alone
        // turns it native, so here the question must have been asked.
        r.storedExpiry = 200, r.pageExpiry = 200, r.online = false, r.ownsRefresh = false, r.asksOnline = true;
        r.storedAfter = r.modelAfter = QStringLiteral("r-fresh");
        r.pushes = {{"r-fresh", "r-page"}}, r.tokenRequests = 1;
        l.append(r);

        r = named("another user on the page: adopted");
        // The stored session outlasts the page's, 86400 s against 3600, so it is the differing
        // user and not the later expiry that decides.
        r.storedExpiry = 86400, r.storedUser = "user-2", r.storedRefresh = "r-other", r.storedSource = std::nullopt;
        r.ownsRefresh = true, r.asksOnline = true;
        r.storedAfter = r.modelAfter = QStringLiteral("r-page");
        l.append(r);

        r = named("same user, stored session newer: pushed into the page, native refresh");
        // 7200 s against the page's 3600 makes the stored session the newer one. It is pushed as
        // it is: with that much time left no token request is expected.
        r.storedExpiry = 7200, r.storedRefresh = "r-stored", r.storedSource = std::nullopt;
        r.ownsRefresh = false, r.asksOnline = false;
        r.storedAfter = r.modelAfter = QStringLiteral("r-stored");
        r.pushes = {{"r-stored", "r-page"}};
        l.append(r);

        r = named("page signed out: a session from the page is dropped");
        // The source stays at its default "web", which is what sets this row apart from the next;
        // the untouched expectations say that store and model end up empty.
        r.storedExpiry = 86400, r.page = WebSessionRead::signedOut;
        l.append(r);

        r = named("page signed out: the app's own email sign-in stays");
        r.storedExpiry = 86400, r.storedRefresh = "r-email", r.storedSource = std::nullopt, r.page = WebSessionRead::signedOut;
        r.storedAfter = r.modelAfter = QStringLiteral("r-email");
        l.append(r);

        r = named("page unavailable, token service says signed out: sign-in expired");
        // The refusal sets the expired flag but keeps the session: both store and model still hold
        // "r-email".
        r.storedExpiry = 100, r.storedRefresh = "r-email", r.storedSource = std::nullopt, r.page = WebSessionRead::unavailable;
        r.token = TokenAnswer::refused, r.tokenRequests = 1, r.expired = true;
        r.storedAfter = r.modelAfter = QStringLiteral("r-email");
        l.append(r);

        r = named("page unavailable, token service fails for now: nothing changes");
        // Same start as the row above, with 503 in place of 400: the request is made, yet
        // `expired` keeps its false.
        r.storedExpiry = 100, r.storedRefresh = "r-email", r.storedSource = std::nullopt, r.page = WebSessionRead::unavailable;
        r.token = TokenAnswer::transient, r.tokenRequests = 1;
        r.storedAfter = r.modelAfter = QStringLiteral("r-email");
        l.append(r);
        return l;
    }();
    return list;
}

// Derives the access token from the refresh token: "r-page" gives "a-r-page", and "r-fresh" would
// give the stub's own "a-r-fresh".
StoredSession sessionFor(const QString &user, const QString &refresh, const QDateTime &expiresAt,
                         std::optional<QString> source)
{
    StoredSession s;
    s.accessToken = QStringLiteral("a-") + refresh;
    s.refreshToken = refresh;
    s.expiresAt = expiresAt;
    s.userId = user;
    s.email = user + QStringLiteral("@vantrel.test");
    s.source = std::move(source);
    return s;
}

} // namespace

// One stub server serves the whole class, while container, defaults and drive model are new for
// each test function and row. The stub's handler and the tests meet in m_token, which has to be
// set before a run starts.
class TstSessionSync : public QObject {
    Q_OBJECT

    FakeClock m_clock{QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC)};
    FixedRandom m_random{0};
    std::unique_ptr<StubServer> m_stub;
    std::unique_ptr<TempContainer> m_container;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DriveModelFixture> m_drive;
    DriveModel *m_model = nullptr;
    TokenAnswer m_token = TokenAnswer::fresh;
    std::vector<std::shared_ptr<QCoro::Task<void>>> m_pending;

    int tokenRequests() const
    {
        int n = 0;
        for (const auto &r : m_stub->requests())
            n += r.path == QLatin1String("/auth/v1/token");
        return n;
    }

    // Hands back the outcome at once instead of waiting as finish() does, which lets
    // overlappingRuns have two syncs under way. The caller polls `done` and then looks at `error`.
    template<typename T>
    std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task)
    {
        auto out = std::make_shared<Outcome<T>>();
        m_pending.push_back(std::make_shared<QCoro::Task<void>>(captureInto(std::move(task), out)));
        return out;
    }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        QVERIFY(useStubBackend(*m_stub, m_clock, m_random));
        // Reads m_token when a request arrives, so one handler set once serves all rows. A path
        // not named here gets an empty object with status 200.
        m_stub->setHandler([this](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (r.path == QLatin1String("/auth/v1/token")) {
                switch (m_token) {
                case TokenAnswer::fresh:
                    return StubResponse::json(200, QJsonObject{{"access_token", "a-r-fresh"},
                                                               {"refresh_token", "r-fresh"},
                                                               {"expires_in", 3600},
                                                               {"user", QJsonObject{{"id", "user-1"}}}});
                case TokenAnswer::refused:
                    return StubResponse::json(400, QJsonObject{{"error", "invalid_grant"},
                                                               {"error_code", "refresh_token_not_found"}});
                case TokenAnswer::transient:
                    return StubResponse::json(503, QJsonObject{{"error", "unavailable"}});
                }
            }
            if (r.path == QLatin1String("/rest/v1/user_roles"))
                return StubResponse::json(200, QJsonArray());
            return StubResponse::json(200, QJsonObject());
        });
    }

    void init()
    {
        // Forgets the requests of the test before, so that tokenRequests() starts from zero; the
        // handler from initTestCase has to stay.
        m_stub->clear();
        m_container = std::make_unique<TempContainer>();
        m_dir = std::make_unique<QTemporaryDir>();
        UserDefaults::setStandardForTesting(std::make_shared<UserDefaults>(m_dir->filePath("defaults.json")));
        // Comes after the container and the defaults, so the model is built with this test's own
        // in place; cleanup takes them down in the opposite order.
        m_drive = std::make_unique<DriveModelFixture>(m_clock, m_random, m_dir->filePath("system"));
        m_model = m_drive->model.get();
        SessionStore::shared().setAppExtensionForTesting(false);
    }

    void cleanup()
    {
        m_model = nullptr;
        // The fixture's destructor still signs the model out and settles the clock, so the
        // defaults and the container must outlast it. m_dir stays until the next init replaces it.
        m_drive.reset();
        UserDefaults::setStandardForTesting(nullptr);
        m_container.reset();
    }

    void syncRuns_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < rows().size(); ++i)
            QTest::newRow(rows()[i].name) << i;
    }

    void syncRuns()
    {
        QFETCH(int, index);
        const Row &row = rows()[index];
        SessionStore &store = SessionStore::shared();
        const QDateTime now = m_clock.now();
        if (row.storedExpiry) {
            const StoredSession stored = sessionFor(row.storedUser, row.storedRefresh, now.addSecs(qint64(*row.storedExpiry)),
                                                    row.storedSource);
            store.saveSession(stored);
            m_model->setSession(stored);
        }
        FakePage page;
        page.read.kind = row.page;
        if (row.page == WebSessionRead::found)
            page.read.session = sessionFor(row.pageUser, QStringLiteral("r-page"), now.addSecs(qint64(row.pageExpiry)),
                                           QStringLiteral("web"));
        page.online = row.online;
        m_token = row.token;
        // The run must write the flag, whichever way it was.
        store.setWebOwnsRefresh(!row.ownsRefresh);

        const auto out = start(syncSession(page, *m_model, store));
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 30000);
        QVERIFY(!out->error);

        QCOMPARE(store.webOwnsRefresh(), row.ownsRefresh);
        QCOMPARE(page.onlineAsks > 0, row.asksOnline);
        const auto stored = store.loadSession();
        QCOMPARE(stored ? std::optional<QString>(stored->refreshToken) : std::nullopt, row.storedAfter);
        const auto &held = m_model->session();
        QCOMPARE(held ? std::optional<QString>(held->refreshToken) : std::nullopt, row.modelAfter);
        QList<QPair<QString, QString>> pushes;
        for (const auto &p : page.pushes)
            pushes.append({p.first.refreshToken, p.second});
        QCOMPARE(pushes, row.pushes);
        QCOMPARE(tokenRequests(), row.tokenRequests);
        QCOMPARE(m_model->signInExpired(), row.expired);
        // Both can be dereferenced here: the rows that expect "r-page" expect it in the store as
        // well, and a comparison above would have ended the test had either been empty.
        if (row.modelAfter == QStringLiteral("r-page")) {
            // Taken from the page: marked so, in the store and the drive model alike.
            QCOMPARE(stored->source, std::optional<QString>(QStringLiteral("web")));
            QCOMPARE(held->userId, row.pageUser);
        }
    }

    // Runs that overlap at their waits each finish, and the second sees what the first adopted.
    void overlappingRuns()
    {
        SessionStore &store = SessionStore::shared();
        FakePage page;
        page.read = {WebSessionRead::found,
                     sessionFor("user-1", "r-page", m_clock.now().addSecs(3600), QStringLiteral("web"))};
        const auto first = start(syncSession(page, *m_model, store));
        const auto second = start(syncSession(page, *m_model, store));
        QTRY_VERIFY_WITH_TIMEOUT(first->done && second->done, 30000);
        QVERIFY(!first->error && !second->error);
        QVERIFY(store.webOwnsRefresh());
        QVERIFY(store.loadSession());
        QCOMPARE(store.loadSession()->refreshToken, QStringLiteral("r-page"));
        // Page and store hold the same token once the first run has adopted it, with an hour left,
        // so neither run has a reason to push or refresh.
        QVERIFY(page.pushes.isEmpty());
        QCOMPARE(tokenRequests(), 0);
    }
};

VT_TEST_MAIN(TstSessionSync)
#include "tst_session_sync.moc"

// The organization list against a scripted server: the request, the row rules, the sort, and
// the failure mapping, with the real session store where the session cannot be refreshed.
#include "tests/support/FakeClock.h"
#include "net/HttpClient.h"
#include "drive/OrganizationList.h"
#include "session/SessionStore.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>

using namespace vt;
using namespace vt::test;

namespace {

using Orgs = QList<Organization>;

// Ends at once with a session whose expiry is left unset, so a fetch() with its default argument
// gets a token without the session store and the server sees the listing request alone. The token
// comes back in the Authorization header that requestHasTheListingShape() compares.
QCoro::Task<StoredSession> fixedSession()
{
    StoredSession s;
    s.accessToken = QStringLiteral("access-1");
    s.refreshToken = QStringLiteral("refresh-1");
    s.userId = QStringLiteral("user-1");
    co_return s;
}

QCoro::Task<StoredSession> failingSession(std::exception_ptr error)
{
    // The exception is caught by the coroutine's promise, so the caller meets it on awaiting the
    // task and not at the call. The co_return below is never reached, but it makes this function a
    // coroutine; without it the error would be thrown straight out of the provider call.
    std::rethrow_exception(error);
    co_return StoredSession();
}

// Both arguments are QJsonValue so that a row can carry null, a number, text or an array where an
// id or an object belongs. The role key is not among the columns the request selects, and the
// expected lists hold only id and name.
QJsonObject roleRow(const QJsonValue &id, const QJsonValue &organizations)
{
    return {{"organization_id", id}, {"organizations", organizations}, {"role", "member"}};
}

QJsonObject named(const QJsonValue &name) { return {{"name", name}}; }

} // namespace

// Lets the test columns carry the list type through QVariant. The macro specializes a template, so
// it has to stand at global scope and ahead of the first addColumn<Orgs>() or QFETCH of that type.
Q_DECLARE_METATYPE(Orgs)

class TstOrganizations : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    // Shared by all tests and not set back by init(), so times are worked out from now() and never
    // written as fixed dates.
    FakeClock m_clock{QDateTime::currentDateTimeUtc()};

    // Drives the coroutine to its end on the fake clock and returns what it left behind. A test
    // that checks done first can tell a call that never ended from one that ended with an error.
    // Passing an empty provider takes the path through the session store.
    std::shared_ptr<Outcome<Orgs>> fetch(SyncAPI::SessionProvider session = [] { return fixedSession(); })
    {
        return runToEnd(fetchOrganizations(std::move(session)), m_clock);
    }

private slots:
    void initTestCase()
    {
        // The stub has to exist before the variables are set, because its URL is known only then.
        // The comparison of apiBaseURL() guards the whole run: when it fails here, Qt Test runs
        // none of the test functions, so none of them can talk to another server.
        m_stub = std::make_unique<StubServer>();
        qputenv("VANTREL_API_BASE_URL", m_stub->url().toString().toUtf8());
        qputenv("VANTREL_PUBLISHABLE_KEY", "sb_publishable_orgs-test-key");
        QCOMPARE(apiBaseURL(), m_stub->url());
        m_clock.install();
    }
    void init()
    {
        // Runs before each data row too. Request counts and requests().first() therefore start
        // from nothing, and the handler that drops connections in one row of
        // failuresMapToSyncErrors() cannot answer for the next.
        m_stub->clear();
        m_stub->setHandler({});
    }

    void requestHasTheListingShape()
    {
        m_stub->enqueue(StubResponse::json(200, QJsonArray()));
        auto out = fetch();
        QVERIFY(out->done);
        QVERIFY(!out->error);
        QCOMPARE(m_stub->requestCount(), 1);
        const RecordedRequest &r = m_stub->requests().first();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.path, QStringLiteral("/rest/v1/user_roles"));
        // The whole list is compared, not just the select item, so a filter, order or limit added
        // to the query would fail here as well.
        QCOMPARE(r.query.queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{{"select", "organization_id,organizations(name)"}}));
        QCOMPARE(r.header("authorization"), QByteArray("Bearer access-1"));
        QCOMPARE(r.header("apikey"), QByteArray("sb_publishable_orgs-test-key"));
        for (const char *absent : {"x-device-id", "x-app-version", "content-type"})
            QVERIFY2(!r.headers.contains(absent), absent);
        QVERIFY(r.body.isEmpty());
    }

    void rowsBecomeASortedList_data()
    {
        QTest::addColumn<QJsonArray>("rows");
        QTest::addColumn<Orgs>("expected");
        // Arrival order is o3, o1, o2 and id order is o1, o2, o3; the expected o1, o3, o2 is
        // neither, so the names decide.
        QTest::newRow("sorted by name, case ignored")
            << QJsonArray{roleRow("o3", named("beta")), roleRow("o1", named("Alpha")), roleRow("o2", named("gamma"))}
            << Orgs{{"o1", "Alpha"}, {"o3", "beta"}, {"o2", "gamma"}};
        // Needs a stable sort that treats the three names as equal. Breaking ties by id would give
        // a, m, z, and comparing the letters exactly would put SAME first.
        QTest::newRow("equal names keep the server's order")
            << QJsonArray{roleRow("z", named("Same")), roleRow("a", named("same")), roleRow("m", named("SAME"))}
            << Orgs{{"z", "Same"}, {"a", "same"}, {"m", "SAME"}};
        QTest::newRow("two roles in one organization: the first row wins")
            << QJsonArray{roleRow("o1", named("First")), roleRow("o1", named("Second"))} << Orgs{{"o1", "First"}};
        // Five ways to have no name: null, an object without the key, a number, text where the
        // object belongs, and 600 characters. The row is kept in each case, and since the id is
        // now the name it also decides the place in the sort.
        QTest::newRow("no usable name: the id stands in")
            << QJsonArray{roleRow("n1", QJsonValue::Null), roleRow("n2", QJsonObject()), roleRow("n3", named(42)),
                          roleRow("n4", "Named"), roleRow("n5", named(QString(600, 'x')))}
            << Orgs{{"n1", "n1"}, {"n2", "n2"}, {"n3", "n3"}, {"n4", "n4"}, {"n5", "n5"}};
        // Eight rows fail and the ninth passes, which shows that a bad row is passed over without
        // ending the read. The id has to be text, not empty, free of path and control characters
        // and shorter than 200 characters; the text and the array are not row objects at all.
        QTest::newRow("rows without a usable id are skipped")
            << QJsonArray{QJsonObject{{"organizations", named("No id")}}, roleRow(7, named("Number")),
                          roleRow("", named("Empty")), roleRow("../x", named("Path")), roleRow("a\nb", named("Control")),
                          roleRow(QString(200, 'i'), named("Long")), QJsonValue("text row"), QJsonValue(QJsonArray{1}),
                          roleRow("ok", named("Kept"))}
            << Orgs{{"ok", "Kept"}};
    }
    void rowsBecomeASortedList()
    {
        QFETCH(QJsonArray, rows);
        QFETCH(Orgs, expected);
        m_stub->enqueue(StubResponse::json(200, rows));
        auto out = fetch();
        QVERIFY(out->done);
        QVERIFY(!out->error);
        // QVERIFY returns from the test on failure, so the value is read only after the error has
        // been ruled out.
        QCOMPARE(*out->value, expected);
    }

    void bodiesThatAreNoListGiveNothing_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty array") << QByteArray("[]");
        // Looks like a single row, but a row outside an array is not taken as a list of one.
        QTest::newRow("object") << QByteArray(R"({"organization_id":"o1"})");
        QTest::newRow("not json") << QByteArray("<html>");
        QTest::newRow("empty") << QByteArray();
    }
    void bodiesThatAreNoListGiveNothing()
    {
        QFETCH(QByteArray, body);
        m_stub->enqueue(StubResponse::text(200, body));
        auto out = fetch();
        QVERIFY(out->done);
        QVERIFY(!out->error);
        QVERIFY(out->value->isEmpty());
    }

    void failuresMapToSyncErrors_data()
    {
        QTest::addColumn<int>("status"); // -1: the connection drops
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("errorStatus");
        QTest::addColumn<QString>("code");
        const int server = int(SyncAPIError::Case::server);
        // The 0 and the empty code are fillers: status and code are compared only when the kind is
        // server.
        QTest::newRow("401") << 401 << int(SyncAPIError::Case::notSignedIn) << 0 << QString();
        QTest::newRow("403") << 403 << server << 403 << "http_403";
        QTest::newRow("500, not retried") << 500 << server << 500 << "http_500";
        // The reply carries a well-formed row, and still the status decides: the body is not read
        // as a list.
        QTest::newRow("201 is no success") << 201 << server << 201 << "http_201";
        QTest::newRow("transport failure") << -1 << int(SyncAPIError::Case::unreachable) << 0 << QString();
    }
    void failuresMapToSyncErrors()
    {
        QFETCH(int, status);
        QFETCH(int, kind);
        QFETCH(int, errorStatus);
        QFETCH(QString, code);
        if (status < 0) // the network stack may resend a dropped GET once: drop that too
            m_stub->setHandler([](const RecordedRequest &) { return std::optional(StubResponse::dropped()); });
        else
            m_stub->enqueue(StubResponse::json(status, QJsonArray{roleRow("o1", named("Body ignored"))}));
        auto out = fetch();
        QVERIFY(out->done);
        const auto e = out->errorAs<SyncAPIError>();
        QVERIFY(e);
        QCOMPARE(int(e->kind()), kind);
        if (e->is(SyncAPIError::Case::server)) {
            QCOMPARE(e->status(), errorStatus);
            QCOMPARE(e->code(), code);
            QVERIFY(!e->current());
        }
        // A dropped GET may arrive twice, so the request count is left out for that row and the
        // kept cause is checked instead. For the other rows a count of one is what shows that
        // neither the 401 nor the 500 led to a second try.
        if (e->is(SyncAPIError::Case::unreachable))
            QVERIFY(e->underlying());
        else
            QCOMPARE(m_stub->requestCount(), 1);
    }

    void sessionTroubleNeverReachesTheServer_data()
    {
        QTest::addColumn<int>("tokenStatus");
        QTest::addColumn<int>("kind");
        // An expired session whose refresh is refused for good, or refused for now.
        QTest::newRow("refresh refused") << 400 << int(SyncAPIError::Case::notSignedIn);
        QTest::newRow("refresh fails for now") << 503 << int(SyncAPIError::Case::unreachable);
        QTest::newRow("no stored session") << 0 << int(SyncAPIError::Case::notSignedIn);
    }
    void sessionTroubleNeverReachesTheServer()
    {
        QFETCH(int, tokenStatus);
        QFETCH(int, kind);
        // Gives each row a container of its own, so the row without a stored session does not find
        // the one an earlier row saved.
        TempContainer container;
        if (tokenStatus) {
            StoredSession expired;
            expired.accessToken = QStringLiteral("old");
            expired.refreshToken = QStringLiteral("spent");
            expired.userId = QStringLiteral("user-1");
            // An hour in the past on the fake clock, so the store has to refresh before it has a
            // token to give. The single queued reply answers that refresh.
            expired.expiresAt = m_clock.now().addSecs(-3600);
            SessionStore::shared().saveSession(expired);
            m_stub->enqueue(StubResponse::json(tokenStatus, QJsonObject{{"error", "invalid_grant"}}));
        }
        auto out = fetch({}); // the shared session store
        QVERIFY(out->done);
        const auto e = out->errorAs<SyncAPIError>();
        QVERIFY(e);
        QCOMPARE(int(e->kind()), kind);
        // A listing request would show up here with the path /rest/v1/user_roles. In the row
        // without a session the list may be empty, and then the loop has nothing to compare.
        for (const auto &r : m_stub->requests())
            QCOMPARE(r.path, QStringLiteral("/auth/v1/token"));
    }

    void providerFailuresMapLikeTheStore()
    {
        auto out = fetch([] { return failingSession(std::make_exception_ptr(AuthError::notSignedIn())); });
        QCOMPARE(int(out->errorAs<SyncAPIError>()->kind()), int(SyncAPIError::Case::notSignedIn));
        out = fetch([] {
            return failingSession(std::make_exception_ptr(
                TransportError(TransportError::Kind::network, QNetworkReply::ConnectionRefusedError, QStringLiteral("refused"))));
        });
        QCOMPARE(int(out->errorAs<SyncAPIError>()->kind()), int(SyncAPIError::Case::unreachable));
        // Checked once after both calls, as the count covers the two of them: a provider that
        // fails leaves nothing to send.
        QCOMPARE(m_stub->requestCount(), 0);
    }
};

VT_TEST_MAIN(TstOrganizations)
#include "tst_organizations.moc"

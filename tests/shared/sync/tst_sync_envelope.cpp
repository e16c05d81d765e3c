/*
 * Runs SyncAPI calls against a local stub HTTP server and checks the requests sent, the attempts
 * and back-offs made, the value or error that comes out and the entries left in the
 * SyncErrorReporter queue. A fake clock and a fixed random source make the delays exact, so tests
 * compare them to the millisecond. A test creates a TempContainer, takes an API from freshAPI(),
 * scripts the answers and then drives the call to its end. The session source links the two sides:
 * its count of session requests is the attempt number by which the stub picks an answer.
 */
#include "session/AppRequest.h"
#include "tests/support/FakeClock.h"
#include "net/HttpClient.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"
#include "sync/SyncAPI.h"
#include "sync/SyncErrorReporter.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

using Record = QPair<QString, int>; // code, status

// Keeps just the two fields the tests compare, in queue order, so one == checks content, order and
// number of entries. Since the whole queue is compared, entries from an earlier case would break
// it; hence the new TempContainer where a test expects a particular queue.
QList<Record> recorded()
{
    QList<Record> out;
    for (const auto &q : SyncErrorReporter::load().queue)
        out.append({q.code, q.httpStatus});
    return out;
}

StubResponse errorReply(int status, const char *code)
{
    return StubResponse::json(status, QJsonObject{{"error", code}});
}

// Jitter is added to each delay, not scaled with it: {1, 2, 4} with 250 gives 1250, 2250 and 4250
// ms.
std::vector<Millis> delaysWithJitter(std::initializer_list<int> wholeSeconds, int jitterMs)
{
    std::vector<Millis> out;
    for (int s : wholeSeconds)
        out.push_back(Millis(s * 1000 + jitterMs));
    return out;
}

} // namespace

// Qt Test runs the slots on one object, so the members carry over from test to test. Each test
// gets its API from freshAPI() and then sets its own script.
class TestSyncEnvelope : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    FakeClock m_clock;
    // The expected delays in attemptLoop() use 250 ms of jitter to match this 0.25; change both
    // together.
    FixedRandom m_random{0.25};
    std::vector<StubResponse> m_script; // the answer for attempt n is m_script[n - 1]
    // Null until the first freshAPI(), which the stub's handler allows for. It is shared with the
    // API under test, so a test can reset the count or plant a failure after the API has been
    // built.
    std::shared_ptr<SessionSource> m_sessions;

    // Starts a case with a new session source, no recorded requests and no recorded delays. The
    // script is left as it was, so the caller must set it before making a call.
    SyncAPI freshAPI()
    {
        m_sessions = std::make_shared<SessionSource>();
        m_stub->clear();
        m_clock.clearRequestedDelays();
        return testAPI(m_sessions);
    }

    // Answers by attempt, so a connection the network stack resends within one attempt gets the
    // same answer.
    void script(std::vector<StubResponse> answers) { m_script = std::move(answers); }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        // Has to precede the first API call. The comparison below ends initTestCase() on a
        // mismatch, and Qt Test then skips the tests, so none of them runs against another server.
        qputenv("VANTREL_API_BASE_URL", m_stub->url().toString().toUtf8());
        QCOMPARE(apiBaseURL(), m_stub->url());
        m_clock.install();
        RandomSource::setShared(&m_random);
        m_stub->setHandler([this](const RecordedRequest &) -> std::optional<StubResponse> {
            // The session is asked for before the request goes out, so during attempt 1 the count
            // is already 1 and m_script[0] is the answer.
            const int attempt = m_sessions ? m_sessions->asks : 0;
            // An attempt beyond the script gets a status that no test expects, instead of an index
            // past the end of the vector.
            if (attempt < 1 || attempt > int(m_script.size()))
                return StubResponse::text(418, "unscripted");
            return m_script[attempt - 1];
        });
    }

    // The shared source points at a member of this object, so it is unset before the object goes
    // away.
    void cleanupTestCase() { RandomSource::setShared(nullptr); }

    void envelopeCarriesHeadersAndOverridesActionAndOrganization()
    {
        TempContainer container;
        SyncAPI api = freshAPI();
        script({StubResponse::json(503, QJsonObject{}), StubResponse::json(200, QJsonObject{{"ok", true}})});
        // Both reserved keys are given conflicting values here; the body must carry the call's own
        // action and the session's organization, while "x" passes through.
        const QJsonObject params{{"x", 1}, {"action", "evil"}, {"organization_id", "other-org"}};
        auto out = runToEnd(api.call("list_things", params, SyncAPI::syncFunctionURL()), m_clock);
        QVERIFY(out->done);
        QVERIFY(!out->error);
        QCOMPARE(*out->value, (QJsonObject{{"ok", true}}));

        QCOMPARE(m_stub->requestCount(), 2);
        // Read once, so both attempts are held to the same device id.
        const QString device = deviceID();
        for (int i = 0; i < 2; ++i) {
            const RecordedRequest &r = m_stub->requests().at(i);
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.path, QStringLiteral("/functions/v1/org-files-sync-v1"));
            QCOMPARE(r.header("content-type"), QByteArray("application/json"));
            // Each attempt asks for the session anew.
            QCOMPARE(r.header("authorization"), QByteArray("Bearer tok-") + QByteArray::number(i + 1));
            QCOMPARE(r.header("apikey"), publishableKey().toUtf8());
            QCOMPARE(r.header("x-device-id"), device.toUtf8());
            // Presence is checked apart from the value, so the header has to be sent even if the
            // version is empty.
            QVERIFY(r.headers.contains("x-app-version"));
            QCOMPARE(r.header("x-app-version"), appVersion().toUtf8());
            QCOMPARE(r.json().toObject(),
                     (QJsonObject{{"x", 1}, {"action", "list_things"}, {"organization_id", "org-1"}}));
        }
        QVERIFY(recorded().isEmpty());

        script({StubResponse::json(200, QJsonObject{})});
        // The first call left the count at 2. Without this reset the next attempt would be number
        // 3, beyond the one-answer script, and would get the 418.
        m_sessions->asks = 0;
        // Drops the two earlier requests, so that index 0 below is the tier request.
        m_stub->clear();
        auto tier = runToEnd(api.call("restore_quote", {}, SyncAPI::tierFunctionURL()), m_clock);
        QVERIFY(tier->done && !tier->error);
        QCOMPARE(m_stub->requests().at(0).path, QStringLiteral("/functions/v1/org-files-tier-v1"));
    }

    // Each row scripts the answers and states the outcome, the number of attempts, the waits
    // between them, the queue entries and the app requests raised.
    void attemptLoop()
    {
        enum Result { success, server, notSignedIn, resync, unreachable };
        const StubResponse ok = StubResponse::json(200, QJsonObject{{"ok", true}});
        const StubResponse drop = StubResponse::dropped();
        const StubResponse s503 = StubResponse::json(503, QJsonObject{});
        struct Case {
            const char *name;
            std::vector<StubResponse> answers;
            Result result;
            // Status and code are compared only for the server result; other rows leave them at 0
            // and empty.
            int status;
            QString code;
            int attempts;
            // One entry fewer than the attempts, as there is no wait after the last one.
            std::vector<Millis> backoffs;
            QList<Record> records;
            int appRequests;
        };
        // Five attempts is the limit: five 429 answers give waits of 1250, 2250, 4250 and 8250 ms,
        // then the error. Most rows that must not retry still script a 200 second, so a stray
        // retry would succeed and be caught by the result and the attempt count. The 503 with
        // app_update_required raises its app request even though the call later succeeds.
        const std::vector<Case> cases = {
            {"transport error then 200", {drop, ok}, success, 0, {}, 2, delaysWithJitter({1}, 250), {}, 0},
            {"503 three times then 200", {s503, s503, s503, ok}, success, 0, {}, 4,
             delaysWithJitter({1, 2, 4}, 250), {}, 0},
            {"429 five times", std::vector<StubResponse>(5, StubResponse::json(429, QJsonObject{})), server, 429,
             "http_429", 5, delaysWithJitter({1, 2, 4, 8}, 250), {{"http_429", 429}}, 0},
            {"503 busy five times", std::vector<StubResponse>(5, errorReply(503, "busy")), server, 503, "busy", 5,
             delaysWithJitter({1, 2, 4, 8}, 250), {{"busy", 503}}, 0},
            {"transport error five times", std::vector<StubResponse>(5, drop), unreachable, 0, {}, 5,
             delaysWithJitter({1, 2, 4, 8}, 250), {{"unreachable", 0}}, 0},
            {"500 without error text", {StubResponse::json(500, QJsonObject{}), ok}, success, 0, {}, 2,
             delaysWithJitter({1}, 250), {}, 0},
            {"401 not retried", {errorReply(401, "jwt_expired"), ok}, notSignedIn, 0, {}, 1, {},
             {{"not_signed_in", 401}}, 0},
            {"410", {StubResponse::json(410, QJsonObject{}), ok}, resync, 0, {}, 1, {}, {}, 0},
            {"resync_required code", {errorReply(400, "resync_required"), ok}, resync, 0, {}, 1, {}, {}, 0},
            {"426", {StubResponse::json(426, QJsonObject{}), ok}, server, 426, "app_update_required", 1, {},
             {{"app_update_required", 426}}, 1},
            {"app_update_required on 503 is retried", {errorReply(503, "app_update_required"), ok}, success, 0, {},
             2, delaysWithJitter({1}, 250), {}, 1},
            {"204 is no success", {StubResponse::text(204, ""), ok}, server, 204, "http_204", 1, {},
             {{"http_204", 204}}, 0},
            {"400 with code", {errorReply(400, "name_too_long"), ok}, server, 400, "name_too_long", 1, {},
             {{"name_too_long", 400}}, 0},
            {"404 not_found not recorded", {errorReply(404, "not_found")}, server, 404, "not_found", 1, {}, {}, 0},
            {"409 name_conflict not recorded", {errorReply(409, "name_conflict")}, server, 409, "name_conflict", 1,
             {}, {}, 0},
            {"error of another type", {StubResponse::json(403, QJsonObject{{"error", 7}})}, server, 403, "http_403",
             1, {}, {{"http_403", 403}}, 0},
        };

        for (const Case &c : cases) {
            TempContainer container;
            SyncAPI api = freshAPI();
            script(c.answers);
            // Taken before the call because back-offs move the fake clock: in the 503
            // app_update_required row a stamp made after the wait would be 1.25 s late.
            const double start = m_clock.nowReferenceSeconds();
            auto out = runToEnd(api.call("list_items", {}, SyncAPI::syncFunctionURL()), m_clock);
            const QByteArray name(c.name);
            QVERIFY2(out->done, name);
            QVERIFY2(m_sessions->asks == c.attempts,
                     name + " attempts " + QByteArray::number(m_sessions->asks));
            QVERIFY2(backoffDelays(m_clock) == c.backoffs, name);
            const auto err = out->errorAs<SyncAPIError>();
            switch (c.result) {
            case success:
                QVERIFY2(!out->error, name);
                QVERIFY2(*out->value == (QJsonObject{{"ok", true}}), name);
                break;
            case server:
                // A failing QVERIFY2 returns from the test, so the lines after this one may
                // dereference err.
                QVERIFY2(err && err->kind() == SyncAPIError::Case::server, name);
                QVERIFY2(err->status() == c.status, name + " status " + QByteArray::number(err->status()));
                QVERIFY2(err->code() == c.code, name + " code " + err->code().toUtf8());
                break;
            case notSignedIn:
                QVERIFY2(err && err->kind() == SyncAPIError::Case::notSignedIn, name);
                break;
            case resync:
                QVERIFY2(err && err->kind() == SyncAPIError::Case::resyncRequired, name);
                break;
            case unreachable:
                QVERIFY2(err && err->kind() == SyncAPIError::Case::unreachable, name);
                QVERIFY2(err->underlying(), name);
                break;
            }
            QVERIFY2(recorded() == c.records, name);
            // Draining in every pass keeps one row's requests out of the next row's count; the 204
            // row expects none right after two rows that raise one each.
            const QList<AppRequest::Request> requests = AppRequest::drain();
            QVERIFY2(requests.size() == c.appRequests, name + " app requests " + QByteArray::number(requests.size()));
            for (const auto &r : requests) {
                QVERIFY2(r.kind == AppRequest::Kind::updateRequired, name);
                QVERIFY2(!r.name && !r.tier && !r.path && !r.url && !r.detail, name);
                QVERIFY2(r.at == start, name); // stamped when the answer came, before any back-off
            }
        }
    }

    // A server that reads the request and closes without answering may have acted on it: a
    // call that is not idempotent must reach it once per attempt of the loop, never twice.
    void connectionClosedAfterTheRequestIsOneSendPerAttempt_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("drops"); // attempts answered by a closed connection
        // Five drops use up every attempt, while one drop lets the second attempt succeed.
        for (const char *action : {"create_folder", "start_upload", "rename_move"}) {
            QTest::addRow("%s, closed every time", action) << QString::fromLatin1(action) << 5;
            QTest::addRow("%s, closed once", action) << QString::fromLatin1(action) << 1;
        }
    }

    void connectionClosedAfterTheRequestIsOneSendPerAttempt()
    {
        QFETCH(QString, action);
        QFETCH(int, drops);
        TempContainer container;
        SyncAPI api = freshAPI();
        std::vector<StubResponse> answers(drops, StubResponse::dropped());
        // With five drops this is the sixth answer, reached only if the loop went past its limit.
        answers.push_back(StubResponse::json(200, QJsonObject{{"ok", true}}));
        script(answers);
        auto out = runToEnd(api.call(action, {{"name", "Reports"}}, SyncAPI::syncFunctionURL()), m_clock);
        QVERIFY(out->done);
        // One drop gives min(2, 5) = 2 attempts; five drops give min(6, 5) = 5.
        const int attempts = std::min(drops + 1, 5);
        QCOMPARE(m_sessions->asks, attempts);
        // The line above counts attempts of the loop, this one counts requests that reached the
        // server. They differ if the network stack resends within an attempt.
        QCOMPARE(m_stub->requestCount(), attempts);
        if (drops >= 5) {
            const auto err = out->errorAs<SyncAPIError>();
            QVERIFY(err && err->kind() == SyncAPIError::Case::unreachable);
        } else {
            QVERIFY(!out->error);
        }
    }

    // Covers no body, a body that is not JSON, and valid JSON that is an array rather than an
    // object. With status 200 each yields {} and no error.
    void successWithAnUnreadableBodyIsTheEmptyObject()
    {
        TempContainer container;
        for (const QByteArray &body : {QByteArray(), QByteArray("not json"), QByteArray("[1,2]")}) {
            SyncAPI api = freshAPI();
            script({StubResponse::text(200, body)});
            auto out = runToEnd(api.call("cursor", {}, SyncAPI::syncFunctionURL()), m_clock);
            QVERIFY(out->done && !out->error);
            QCOMPARE(*out->value, QJsonObject());
        }
    }

    // The item sent along with a version conflict must be decoded into the error, so that a caller
    // can read the server's version. Like not_found and name_conflict, this code leaves no queue
    // entry.
    void conflictAnswerCarriesTheCurrentItem()
    {
        TempContainer container;
        SyncAPI api = freshAPI();
        const QJsonObject current{{"id", "i1"}, {"kind", "file"}, {"name", "a.txt"}, {"version", 7},
                                  {"size_bytes", 3}, {"tier", "ready"}, {"status", "live"}};
        script({StubResponse::json(409, QJsonObject{{"error", "version_conflict"}, {"current", current}})});
        auto out = runToEnd(api.call("rename_move", {}, SyncAPI::syncFunctionURL()), m_clock);
        const auto err = out->errorAs<SyncAPIError>();
        QVERIFY(err);
        QCOMPARE(err->code(), QStringLiteral("version_conflict"));
        QVERIFY(err->current());
        QCOMPARE(err->current()->version, 7);
        QVERIFY(recorded().isEmpty());
    }

    // Cancelling before the call does not stop the first attempt. Its transport error then ends
    // the loop with no wait, and the outcome is unreachable, recorded as such, not the
    // cancellation error.
    void cancelledTaskStopsAfterTransportErrorWithoutBackoff()
    {
        TempContainer container;
        SyncAPI api = freshAPI();
        CancellationSource cancel;
        cancel.cancel();
        api.cancellation = cancel.token();
        script({StubResponse::dropped(), StubResponse::json(200, QJsonObject{})});
        auto out = runToEnd(api.call("list_items", {}, SyncAPI::syncFunctionURL()), m_clock);
        const auto err = out->errorAs<SyncAPIError>();
        QVERIFY(err && err->kind() == SyncAPIError::Case::unreachable);
        QCOMPARE(m_sessions->asks, 1);
        QVERIFY(backoffDelays(m_clock).empty());
        QCOMPARE(recorded(), (QList<Record>{{"unreachable", 0}}));
    }

    // Here the cancellation arrives while the call is waiting to retry, so it surfaces as
    // CancelledError itself, not wrapped in a SyncAPIError, and nothing is queued.
    void cancellationDuringBackoffEndsWithTheCancellationError()
    {
        TempContainer container;
        SyncAPI api = freshAPI();
        CancellationSource cancel;
        api.cancellation = cancel.token();
        script({StubResponse::json(503, QJsonObject{}), StubResponse::json(200, QJsonObject{})});
        auto out = std::make_shared<Outcome<QJsonObject>>();
        auto driver = captureInto(api.call("list_items", {}, SyncAPI::syncFunctionURL()), out);
        // Cancelling is held back until a back-off has been requested; earlier, it would exercise
        // a different path. The macro keeps the event loop running meanwhile, for at most 30
        // seconds of real time.
        QTRY_VERIFY_WITH_TIMEOUT(!backoffDelays(m_clock).empty(), 30000);
        cancel.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 30000);
        QVERIFY(out->errorAs<CancelledError>());
        QVERIFY(!out->errorAs<SyncAPIError>());
        QCOMPARE(m_sessions->asks, 1);
        QVERIFY(recorded().isEmpty());
    }

    // A failure to get a session ends the call at once. Even a TransportError from the session
    // source is not retried, unlike a dropped connection to the server in attemptLoop().
    void sessionFailuresAreNotRetried()
    {
        struct Case {
            const char *name;
            std::exception_ptr failure;
            SyncAPIError::Case expected;
            QList<Record> records;
        };
        const std::vector<Case> cases = {
            {"not signed in", std::make_exception_ptr(AuthError::notSignedIn()), SyncAPIError::Case::notSignedIn,
             {{"not_signed_in", 401}}},
            {"transient refusal",
             std::make_exception_ptr(TransportError(TransportError::Kind::badServerResponse,
                                                    QNetworkReply::UnknownServerError, "refused")),
             SyncAPIError::Case::unreachable, {{"unreachable", 0}}},
            {"sign-in failure", std::make_exception_ptr(AuthError::signInFailed("nope")),
             SyncAPIError::Case::unreachable, {{"unreachable", 0}}},
        };
        for (const Case &c : cases) {
            TempContainer container;
            SyncAPI api = freshAPI();
            // Must follow freshAPI(), which replaces the session source.
            m_sessions->failure = c.failure;
            script({StubResponse::json(200, QJsonObject{})});
            auto out = runToEnd(api.call("get_item", {}, SyncAPI::syncFunctionURL()), m_clock);
            const auto err = out->errorAs<SyncAPIError>();
            QVERIFY2(err && err->kind() == c.expected, c.name);
            QCOMPARE(m_sessions->asks, 1);
            // A 200 is scripted, yet no request may be sent without a session.
            QCOMPARE(m_stub->requestCount(), 0);
            QVERIFY2(recorded() == c.records, c.name);
        }
    }

    // Passes errors straight to reportFailure(), without a call before it, to pin down which are
    // queued and under what code and status.
    void reportFailureRecordsByTheRules()
    {
        struct Case {
            const char *name;
            std::exception_ptr error;
            QString action;
            QList<Record> records;
        };
        // Unreachable is stored with status 0 and not signed in with 401. Expected conflicts,
        // not_found, resync, cancellation and errors of other types leave nothing. The "track"
        // action is skipped whatever its error here: "busy" is queued for get_item but not for
        // track.
        const std::vector<Case> cases = {
            {"unreachable", std::make_exception_ptr(SyncAPIError::unreachable()), "list_items", {{"unreachable", 0}}},
            {"server", std::make_exception_ptr(SyncAPIError::server(503, "busy")), "get_item", {{"busy", 503}}},
            {"update required", std::make_exception_ptr(SyncAPIError::server(426, "app_update_required")),
             "get_item", {{"app_update_required", 426}}},
            {"not signed in", std::make_exception_ptr(SyncAPIError::notSignedIn()), "delete", {{"not_signed_in", 401}}},
            {"not_found", std::make_exception_ptr(SyncAPIError::server(404, "not_found")), "get_item", {}},
            {"name_conflict", std::make_exception_ptr(SyncAPIError::server(409, "name_conflict")), "create_folder", {}},
            {"version_conflict", std::make_exception_ptr(SyncAPIError::server(409, "version_conflict")), "delete", {}},
            {"resync", std::make_exception_ptr(SyncAPIError::resyncRequired()), "list_changes", {}},
            {"cancellation", std::make_exception_ptr(CancelledError()), "list_items", {}},
            {"other error", std::make_exception_ptr(std::runtime_error("x")), "list_items", {}},
            {"track", std::make_exception_ptr(SyncAPIError::server(500, "busy")), "track", {}},
        };
        for (const Case &c : cases) {
            TempContainer container;
            SyncAPI api = freshAPI();
            auto out = runToEnd(api.reportFailure(c.error, c.action), m_clock);
            QVERIFY2(out->done && !out->error, c.name);
            QVERIFY2(recorded() == c.records, c.name);
            // The error holds neither of these fields: the organization has to come from the
            // session and the action from the argument.
            const auto queue = SyncErrorReporter::load().queue;
            for (const auto &q : queue) {
                QCOMPARE(q.organizationId, QStringLiteral("org-1"));
                QCOMPARE(q.action, c.action);
            }
        }
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
VT_TEST_MAIN(TestSyncEnvelope)
#include "tst_sync_envelope.moc"

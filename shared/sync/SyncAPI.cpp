/*
 * Sends one action with its parameters as an authenticated POST and yields the JSON object of the
 * answer, or throws. call() wraps the parameters in the envelope and passes the bytes to send(),
 * which gets a session, tries the request up to maxAttempts times and sleeps in backoff() between
 * tries. If send() throws, call() lets reportFailure() decide whether the failure is recorded and
 * then rethrows it unchanged. The requests alter none of the object's fields; what a coroutine
 * needs after a wait it reads from a copy taken before.
 */
#include "sync/SyncAPI.h"

#include "session/AppRequest.h"
#include "async/Clock.h"
#include "net/HttpClient.h"
#include "sync/JsonRead.h"
#include "async/Random.h"
#include "session/SharedConfig.h"
#include "sync/SyncErrorReporter.h"

#include <QHostInfo>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

// Coroutine calls with arguments are made into a named task first and awaited after: GCC 12
// destroys the by-value arguments of a call inside a co_await expression twice.

namespace vt {

namespace {

// Broken JSON and a top-level array both become an empty object, so a 200 answer with such a body
// is no error here. The callers notice it when the field they need is missing.
QJsonObject replyObject(const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Other failures, such as 404 or 409, are final on the first answer.
bool isRetriedStatus(int status) { return status == 429 || (status >= 500 && status <= 599); }

} // namespace

SyncAPI::SyncAPI(QString organizationId, QString deviceName)
    : organizationId(std::move(organizationId)), deviceName(std::move(deviceName))
{
}

QString SyncAPI::localDeviceName()
{
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("Mac") : name;
}

QUrl SyncAPI::syncFunctionURL() { return urlByAppendingPath(apiBaseURL(), QStringLiteral("functions/v1/org-files-sync-v1")); }

QUrl SyncAPI::tierFunctionURL() { return urlByAppendingPath(apiBaseURL(), QStringLiteral("functions/v1/org-files-tier-v1")); }

QCoro::Task<StoredSession> SyncAPI::session() const
{
    // The copy keeps the callable, and whatever it captured, alive until the coroutine it started
    // has finished, even if the SyncAPI object is gone by then.
    const SessionProvider provider = sessionProvider;
    if (provider) {
        StoredSession s = co_await provider();
        co_return s;
    }
    StoredSession s = co_await SessionStore::shared().validSession();
    co_return s;
}

QCoro::Task<QJsonObject> SyncAPI::call(QString action, QJsonObject params, QUrl url) const
{
    const SyncAPI self = *this;
    // insert() replaces an existing key, so the envelope's two values win over anything the caller
    // put under these names.
    params.insert(QStringLiteral("action"), action);
    params.insert(QStringLiteral("organization_id"), self.organizationId);
    const QByteArray body = QJsonDocument(params).toJson(QJsonDocument::Compact);

    // C++ does not allow co_await inside a catch handler. The exception is therefore parked here
    // and reported after the handler has ended.
    std::exception_ptr failure;
    QJsonObject reply;
    try {
        auto sending = self.send(body, url);
        QJsonObject r = co_await std::move(sending);
        reply = std::move(r);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto reporting = self.reportFailure(failure, action);
        co_await std::move(reporting);
        std::rethrow_exception(failure);
    }
    co_return reply;
}

QCoro::Task<QJsonObject> SyncAPI::send(QByteArray body, QUrl url) const
{
    const SyncAPI self = *this;
    for (int attempt = 1;; ++attempt) {
        // A fresh session every attempt: one refreshed meanwhile is used by the next try.
        StoredSession session;
        try {
            StoredSession s = co_await self.session();
            session = std::move(s);
        } catch (const AuthError &e) {
            // A failure to get a session leaves the loop at once; only transport errors and
            // retried statuses lead to another attempt.
            if (e.kind() == AuthError::Kind::notSignedIn)
                throw SyncAPIError::notSignedIn();
            throw SyncAPIError::unreachable(std::current_exception());
        } catch (...) {
            throw SyncAPIError::unreachable(std::current_exception());
        }

        const QString device = co_await deviceIDAsync();

        HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.header("Content-Type", "application/json")
            .header("Authorization", "Bearer " + session.accessToken.toUtf8())
            .header("apikey", publishableKey().toUtf8())
            .header("x-device-id", device.toUtf8())
            .header("x-app-version", appVersion().toUtf8());
        request.body = body;

        std::exception_ptr transport;
        HttpResponse response;
        try {
            auto exchange = sendHttp(request);
            HttpResponse r = co_await std::move(exchange);
            response = std::move(r);
        } catch (const TransportError &) {
            transport = std::current_exception();
        }

        if (transport) {
            // On the last attempt, or once cancelled, the caller gets the transport error as
            // unreachable. A cancellation noticed during the sleep surfaces as CancelledError
            // instead.
            if (attempt < maxAttempts && !self.cancellation.isCancelled()) {
                auto waiting = self.backoff(attempt);
                co_await std::move(waiting);
                continue;
            }
            throw SyncAPIError::unreachable(transport);
        }

        const int status = response.status;
        if (status == 401)
            throw SyncAPIError::notSignedIn();
        const QJsonObject reply = replyObject(response.body);
        if (status == 200)
            co_return reply;

        // Without an "error" text the status stands in: a bare 503 becomes "http_503", which
        // SyncAPIError::message() recognises by its prefix.
        QString code = jsonText(reply.value(QLatin1String("error"))).value_or(QStringLiteral("http_") + QString::number(status));
        if (status == 410 || code == QLatin1String("resync_required"))
            throw SyncAPIError::resyncRequired();
        // Either sign is enough, and the code is then made uniform, so a 426 without a body does
        // not end up as "http_426".
        if (status == 426 || code == QLatin1String("app_update_required")) {
            AppRequest::post(AppRequest::Request::make(AppRequest::Kind::updateRequired));
            code = QStringLiteral("app_update_required");
        }
        if (isRetriedStatus(status) && attempt < maxAttempts) {
            auto waiting = self.backoff(attempt);
            co_await std::move(waiting);
            continue;
        }
        throw SyncAPIError::server(status, code, decodeRemoteItem(reply.value(QLatin1String("current"))));
    }
}

QCoro::Task<void> SyncAPI::backoff(int attempt) const
{
    const CancellationToken token = cancellation;
    // Attempts 1 to 4 give bases of 1, 2, 4 and 8 seconds, so with five attempts the cap of 60 is
    // not reached. The random part keeps many clients from retrying in step.
    const double base = std::min(std::pow(2.0, double(attempt - 1)), 60.0);
    const double seconds = base + RandomSource::shared().unit();
    auto sleeping = Clock::shared().sleep(secondsToMillis(seconds), token);
    const SleepOutcome outcome = co_await std::move(sleeping);
    if (outcome == SleepOutcome::cancelled)
        throw CancelledError();
}

QCoro::Task<void> SyncAPI::reportFailure(std::exception_ptr error, QString action) const
{
    if (action == QLatin1String("track") || !error)
        co_return;
    const QString organization = organizationId;
    QString code;
    int status = 0;
    bool recorded = false;
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        // An ordinary outcome of working with files, such as a name conflict, is left out, and so
        // is a needed resync. The notSignedIn kind carries no status of its own, so 401 is filled
        // in even when no request was sent.
        switch (e.kind()) {
        case SyncAPIError::Case::unreachable:
            code = QStringLiteral("unreachable");
            status = 0;
            recorded = true;
            break;
        case SyncAPIError::Case::server:
            if (e.code() != QLatin1String("not_found") && e.code() != QLatin1String("name_conflict")
                && e.code() != QLatin1String("version_conflict")) {
                code = e.code();
                status = e.status();
                recorded = true;
            }
            break;
        case SyncAPIError::Case::notSignedIn:
            code = QStringLiteral("not_signed_in");
            status = 401;
            recorded = true;
            break;
        case SyncAPIError::Case::resyncRequired:
            break;
        }
    } catch (...) {
        // Cancellations and every other error are not recorded.
    }
    if (!recorded)
        co_return;
    auto recording = SyncErrorReporter::record(organization, code, action, status);
    co_await std::move(recording);
}

} // namespace vt

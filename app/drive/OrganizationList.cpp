/*
 * Fetches the signed-in user's organizations and turns the server's rows into a sorted list.
 * fetchOrganizations gets a session through sessionFrom, sends one GET, checks the status, passes
 * each row through organizationRow and sorts what is left. The rows of one response share a set of
 * seen ids, which is how duplicates are dropped. A missing session, a transport failure or a bad
 * status leaves as a SyncAPIError, while a malformed row is only skipped.
 */
#include "drive/OrganizationList.h"

#include "net/HttpClient.h"
#include "sync/JsonRead.h"
#include "session/SessionStore.h"
#include "session/SharedConfig.h"

#include <QCollator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <algorithm>

namespace vt {

namespace {

// "." and ".." are refused because as path components they mean the folder itself and its parent;
// "a.b" passes. The length is counted in UTF-16 units, as QString does.
bool isUsableId(const QString &id)
{
    if (id.isEmpty() || id.size() > maxOrganizationIdLength || id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    return std::none_of(id.begin(), id.end(), [](QChar c) { return c == QLatin1Char('/') || c.category() == QChar::Other_Control; });
}

// Turns every failure to get a session into a SyncAPIError except cancellation, which passes
// through unchanged so that a stopped caller is not told the server is unreachable. The
// unreachable error carries the original exception as its cause.
QCoro::Task<StoredSession> sessionFrom(SyncAPI::SessionProvider provider)
{
    try {
        if (provider) {
            StoredSession s = co_await provider();
            co_return s;
        }
        StoredSession s = co_await SessionStore::shared().validSession();
        co_return s;
    } catch (const AuthError &e) {
        if (e.kind() == AuthError::Kind::notSignedIn)
            throw SyncAPIError::notSignedIn();
        throw SyncAPIError::unreachable(std::current_exception());
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        throw SyncAPIError::unreachable(std::current_exception());
    }
}

} // namespace

const QSet<QString> &unavailableCodes()
{
    static const QSet<QString> codes{QStringLiteral("not_member"), QStringLiteral("rollout_off"),
                                     QStringLiteral("space_closed"), QStringLiteral("not_enabled")};
    return codes;
}

std::optional<Organization> organizationRow(const QJsonValue &row, QSet<QString> &seen)
{
    if (!row.isObject())
        return std::nullopt;
    const QJsonObject o = row.toObject();
    const auto id = jsonText(o.value(QLatin1String("organization_id")));
    if (!id || !isUsableId(*id))
        return std::nullopt;
    if (seen.contains(*id))
        return std::nullopt;
    // Marked before the name is read, so the first usable row also settles the name: a row for "a"
    // without a name followed by one named "Acme" gives an organization "a" called "a".
    seen.insert(*id);
    std::optional<QString> name;
    if (const auto org = jsonObject(o.value(QLatin1String("organizations"))))
        name = jsonText(org->value(QLatin1String("name")));
    if (!name || name->size() > maxOrganizationNameLength)
        name = *id;
    return Organization{*id, *name};
}

void sortOrganizationsByName(QList<Organization> &organizations)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The sort must be stable because the collator finds "Acme" and "acme" equal; they keep the
    // order they came in.
    std::stable_sort(organizations.begin(), organizations.end(), [&collator](const Organization &a, const Organization &b) {
        return collator.compare(a.name, b.name) < 0;
    });
}

QCoro::Task<QList<Organization>> fetchOrganizations(SyncAPI::SessionProvider session)
{
    auto getting = sessionFrom(std::move(session));
    const StoredSession s = co_await std::move(getting);

    installExtraCACertificate(extraCACertificatePath());
    HttpRequest request;
    request.method = "GET";
    request.url = urlByAppendingPath(apiBaseURL(), QStringLiteral("rest/v1/user_roles"));
    QUrlQuery query;
    // Asks for the organization's name nested in each role row, the shape organizationRow reads.
    query.addQueryItem(QStringLiteral("select"), QStringLiteral("organization_id,organizations(name)"));
    request.url.setQuery(query);
    request.timeout = Millis(60000);
    request.header("Authorization", "Bearer " + s.accessToken.toUtf8()).header("apikey", publishableKey().toUtf8());

    HttpResponse response;
    try {
        auto sending = sendHttp(request);
        HttpResponse r = co_await std::move(sending);
        response = std::move(r);
    } catch (const TransportError &) {
        throw SyncAPIError::unreachable(std::current_exception());
    }

    if (response.status == 401)
        throw SyncAPIError::notSignedIn();
    if (response.status != 200)
        throw SyncAPIError::server(response.status, QStringLiteral("http_") + QString::number(response.status));

    QList<Organization> organizations;
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    if (doc.isArray()) {
        QSet<QString> seen;
        const QJsonArray rows = doc.array();
        for (const QJsonValue &row : rows) {
            if (auto org = organizationRow(row, seen))
                organizations.append(std::move(*org));
        }
    }
    sortOrganizationsByName(organizations);
    co_return organizations;
}

} // namespace vt

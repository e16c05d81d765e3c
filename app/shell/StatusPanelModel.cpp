/*
 * Loads the storage summary of each connected organization over HTTP and counts restores from
 * marker files in the app group container. refresh() drives both: it publishes the restore count
 * at once, then, if the last load is old enough, awaits the organizations one after another and
 * publishes their summaries together. fetchStorageSummary() gets a session, sends the request and
 * leaves judging the reply to storageSummaryFromReply(); a failure to get the session or to send
 * becomes an empty result. Amounts stay whole paise until rupeesText() formats them.
 */
#include "shell/StatusPanelModel.h"

#include "async/Clock.h"
#include "drive/DriveModel.h"
#include "net/HttpClient.h"
#include "session/SharedConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>
#include <limits>

namespace vt {

namespace {

// A JSON number as a signed 64-bit integer, a fraction cut off; anything else reads 0.
qint64 integerMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue v = object.value(key);
    if (!v.isDouble())
        return 0;
    // The smallest 64-bit value doubles as the answer for "not an exact integer". A member that
    // really holds it takes the longer path below and still comes out as the same value.
    constexpr qint64 none = std::numeric_limits<qint64>::min();
    if (const qint64 exact = v.toInteger(none); exact != none)
        return exact;
    // Fractions and numbers out of range end up here; truncation goes towards zero, so 12.7 gives
    // 12 and -12.7 gives -12.
    const double d = std::trunc(v.toDouble());
    // As a double this literal is 2^63, one past the largest qint64. Casting it or anything larger
    // would be undefined behaviour, so such values are clamped first: 1e19 gives the maximum.
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18)
        return none;
    return qint64(d);
}

} // namespace

QString rupeesText(qint64 paise)
{
    // Zero decimals means rounding here: 123456 paise are 1234.56 rupees and show as 1,235, while
    // the integer division of the fallback gives 1234.
    const QString text = QLocale().toCurrencyString(double(paise) / 100.0, QStringLiteral("\u20B9"), 0);
    if (!text.isEmpty())
        return text;
    return QStringLiteral("\u20B9") + QString::number(paise / 100);
}

std::optional<StorageSummary> storageSummaryFromReply(int status, const QByteArray &body)
{
    if (status != 200)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue ok = o.value(QStringLiteral("ok"));
    if (!ok.isBool() || !ok.toBool())
        return std::nullopt;
    StorageSummary summary;
    summary.monthChargedPaise = integerMember(o, QStringLiteral("month_charged_paise"));
    // Either amount can be as large as the clamp in integerMember() allows, so the sum is checked
    // for overflow. A balance of -500 and a credit limit of 2000 leave 1500.
    if (__builtin_add_overflow(integerMember(o, QStringLiteral("balance_paise")), integerMember(o, QStringLiteral("credit_limit_paise")),
                               &summary.creditLeftPaise))
        return std::nullopt;
    return summary;
}

StatusPanelModel::StatusPanelModel(SessionProvider session, QObject *parent)
    : QObject(parent), m_session(session ? std::move(session) : SessionProvider([] { return SessionStore::shared().validSession(); }))
{
}

int StatusPanelModel::restoreCount(const QSet<QString> &organizationIds)
{
    const auto container = appGroupContainerURL();
    if (!container)
        return 0;
    int total = 0;
    for (const QString &id : organizationIds) {
        QFile marker(*container + QStringLiteral("/restoring-") + id + QStringLiteral(".json"));
        if (!marker.open(QIODevice::ReadOnly))
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(marker.readAll());
        if (!doc.isObject())
            continue;
        const QJsonObject entries = doc.object();
        // A marker with anything but names as values does not decode.
        if (std::all_of(entries.begin(), entries.end(), [](const QJsonValue &v) { return v.isString(); }))
            total += int(entries.size());
    }
    return total;
}

QCoro::Task<void> StatusPanelModel::refresh(const DriveModel &drive)
{
    // Copied before the first co_await, so the loop below depends neither on `drive` nor on its
    // set staying unchanged while replies are pending.
    const QSet<QString> connected = drive.connected();
    m_restoring = restoreCount(connected);
    emit restoringChanged();

    const QDateTime now = Clock::shared().now();
    // An opening 59 seconds after the last load keeps the summaries it has; one at 60 seconds
    // loads again. An organization connected in between has no summary until that next load.
    if (m_storageLoadedAt && m_storageLoadedAt->msecsTo(now) < storageRefetchSeconds * 1000)
        co_return;
    // Set before any waiting, so that a refresh started while this one is pending returns above
    // instead of sending the same requests. A load that fails counts too and is not repeated
    // within the minute.
    m_storageLoadedAt = now;

    // Gathered apart from m_storage, so readers see the previous set until the last fetch has
    // ended. An organization whose fetch fails is absent from the new set even if the previous one
    // had it.
    QHash<QString, StorageSummary> storage;
    for (const QString &id : connected) {
        auto fetching = fetchStorageSummary(id);
        if (const std::optional<StorageSummary> summary = co_await fetching)
            storage.insert(id, *summary);
    }
    m_storage = std::move(storage);
    emit storageChanged();
}

QCoro::Task<std::optional<StorageSummary>> StatusPanelModel::fetchStorageSummary(QString organizationId)
{
    StoredSession session;
    try {
        auto getting = m_session();
        session = co_await getting;
    } catch (...) {
        co_return std::nullopt;
    }
    installExtraCACertificate(extraCACertificatePath());
    HttpRequest request;
    request.method = "POST";
    request.url = urlByAppendingPath(apiBaseURL(), QStringLiteral("rest/v1/rpc/get_file_storage_summary_v2"));
    request.timeout = Millis(60000);
    request.header("Content-Type", "application/json")
        .header("Authorization", "Bearer " + session.accessToken.toUtf8())
        .header("apikey", publishableKey().toUtf8());
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("p_organization_id"), organizationId}}).toJson(QJsonDocument::Compact);
    try {
        auto sending = sendHttp(request);
        const HttpResponse response = co_await sending;
        co_return storageSummaryFromReply(response.status, response.body);
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace vt

/*
 * Passes small requests between processes as JSON files in a folder of the shared container.
 * post() writes one file for a request and then sends a notification without content, which
 * observeAppRequests() turns into a callback. drain() reads the folder, removes the request files
 * and returns the requests that are still fresh. The files alone carry the data, so a missed
 * notification loses nothing by itself, but a request drained too late is dropped. Without a
 * container, posting does nothing and draining gives an empty list.
 */
#include "session/AppRequest.h"

#include "async/AtomicFile.h"
#include "async/Clock.h"
#include "notify/NotifyCenter.h"
#include "session/SharedConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

Q_LOGGING_CATEGORY(lcAppRequest, "vt.apprequest")

namespace AppRequest {

namespace {

// Far above any real request: the largest is a few hundred bytes.
constexpr qint64 maxRequestBytes = 64 * 1024;

// The bytes of the regular file at `path`, read without following a link and without waiting
// on a FIFO or device; none for anything else or anything larger than a request can be.
std::optional<QByteArray> readRequestFile(const QString &path)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // gets its turn. O_NOFOLLOW makes the open fail when the last part of the path is a link.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since building the log line may change errno.
        const int error = errno;
        qCWarning(lcAppRequest).noquote().nospace() << "skipped " << path << ": " << qt_error_string(error);
        return std::nullopt;
    }
    struct stat st {};
    std::optional<QByteArray> bytes;
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // entry is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        qCWarning(lcAppRequest).noquote().nospace() << "skipped " << path << ": not a regular file";
    } else if (st.st_size > maxRequestBytes) {
        qCWarning(lcAppRequest).noquote().nospace() << "skipped " << path << ": " << qint64(st.st_size) << " bytes";
    } else {
        // One byte more than the limit tells a file that grew since the check.
        QByteArray buffer(maxRequestBytes + 1, Qt::Uninitialized);
        qsizetype total = 0;
        // A read may give fewer bytes than asked, so this goes on to the end of the file or a full
        // buffer. A total of 65537 means the file is over the limit of 65536.
        while (total < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + total, size_t(buffer.size() - total));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += n;
        }
        if (total <= maxRequestBytes) {
            buffer.truncate(total);
            bytes = std::move(buffer);
        } else {
            qCWarning(lcAppRequest).noquote().nospace() << "skipped " << path << ": grew past " << maxRequestBytes << " bytes";
        }
    }
    ::close(fd);
    return bytes;
}

// Both lookups below use this table, and its strings are what the files hold. A new Kind needs a
// row here: without one kindName() gives an empty string, and fromJson() then rejects the request.
constexpr std::pair<Kind, const char *> kKinds[] = {
    {Kind::archivedOpen, "archivedOpen"},   {Kind::openWeb, "openWeb"},
    {Kind::copyLink, "copyLink"},           {Kind::uploadFailed, "uploadFailed"},
    {Kind::changeRefused, "changeRefused"}, {Kind::restoreReady, "restoreReady"},
    {Kind::updateRequired, "updateRequired"},
};

// A missing key, a null and a value of another type all count as not set, so they never make the
// whole request invalid.
std::optional<QString> optionalText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    return std::nullopt;
}

} // namespace

QString kindName(Kind kind)
{
    for (const auto &[k, n] : kKinds)
        if (k == kind)
            return QString::fromLatin1(n);
    return {};
}

std::optional<Kind> kindFromName(const QString &name)
{
    for (const auto &[k, n] : kKinds)
        if (name == QLatin1String(n))
            return k;
    return std::nullopt;
}

Request Request::make(Kind kind)
{
    Request r;
    r.kind = kind;
    r.at = Clock::shared().nowReferenceSeconds();
    return r;
}

QByteArray Request::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("kind"), kindName(kind));
    const std::pair<const char *, const std::optional<QString> *> fields[] = {
        {"name", &name}, {"tier", &tier}, {"path", &path}, {"url", &url}, {"detail", &detail}};
    // Unset fields are left out, and fromJson() reads them back as unset; a field set to an empty
    // text is still written.
    for (const auto &[key, value] : fields)
        if (*value)
            o.insert(QLatin1String(key), **value);
    o.insert(QStringLiteral("at"), at);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<Request> Request::fromJson(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue kind = o.value(QStringLiteral("kind"));
    const QJsonValue at = o.value(QStringLiteral("at"));
    // Both are required: drain() needs the time to judge age and order.
    if (!kind.isString() || !at.isDouble())
        return std::nullopt;
    const auto k = kindFromName(kind.toString());
    if (!k)
        return std::nullopt;
    Request r;
    r.kind = *k;
    r.at = at.toDouble();
    r.name = optionalText(o, "name");
    r.tier = optionalText(o, "tier");
    r.path = optionalText(o, "path");
    r.url = optionalText(o, "url");
    r.detail = optionalText(o, "detail");
    return r;
}

std::optional<QString> directory()
{
    const auto container = appGroupContainerURL();
    if (!container)
        return std::nullopt;
    const QString dir = *container + QStringLiteral("/app-requests");
    QDir().mkpath(dir);
    return dir;
}

QString rendezvousFolder(const QString &container) { return container + QStringLiteral("/.notifications"); }

void post(const Request &request)
{
    const auto dir = directory();
    if (!dir)
        return;
    const QByteArray bytes = request.toJson();
    // A new UUID for each post keeps requests from overwriting one another; drain() picks files by
    // the ".json" suffix.
    const QString file = *dir + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral(".json");
    // Written before the notification goes out, so a receiver that drains at once can find the
    // file.
    writeFileAtomically(file, bytes, 0600);
    // The container lies above the queue folder.
    postNotification(rendezvousFolder(QFileInfo(*dir).path()), QString::fromLatin1(notificationName));
}

QList<Request> drain()
{
    QList<Request> kept;
    const auto dir = directory();
    if (!dir)
        return kept;
    QDir folder(*dir);
    // directory() does not report a failed mkpath, so the folder may be missing here.
    if (!folder.exists())
        return kept;
    // Taken once, so one moment decides the age of all entries.
    const double now = Clock::shared().nowReferenceSeconds();
    // Hidden and System also list dot files, FIFOs and broken links, so those with the suffix are
    // cleared away too.
    const QStringList entries = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (QFileInfo(entry).suffix() != QLatin1String("json"))
            continue;
        const QString path = folder.filePath(entry);
        if (const auto bytes = readRequestFile(path)) {
            if (auto r = Request::fromJson(*bytes)) {
                // With a request made at 1000, a drain at 1059 keeps it and one at 1060 drops it;
                // the file is removed either way.
                if (now - r->at < 60)
                    kept.append(*r);
            }
        }
        // Removes the entry itself (a link, not its target); a folder stays.
        if (::unlink(QFile::encodeName(path).constData()) != 0) {
            const int error = errno;
            // ENOENT means the entry is already gone, which is the result wanted.
            if (error != ENOENT)
                qCWarning(lcAppRequest).noquote().nospace() << "could not remove " << path << ": " << qt_error_string(error);
        }
    }
    // Requests with equal times keep their order in the listing.
    std::stable_sort(kept.begin(), kept.end(), [](const Request &a, const Request &b) { return a.at < b.at; });
    return kept;
}

} // namespace AppRequest

QObject *observeAppRequests(QObject *parent, std::function<void()> onNotified)
{
    const auto container = appGroupContainerURL();
    if (!container)
        return nullptr;
    auto *observer = new NotificationObserver(AppRequest::rendezvousFolder(*container),
                                              QString::fromLatin1(AppRequest::notificationName), parent);
    // The observer is also the connection's context, so destroying it ends the callbacks.
    QObject::connect(observer, &NotificationObserver::notified, observer, std::move(onNotified));
    return observer;
}

} // namespace vt

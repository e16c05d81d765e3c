/*
 * Answers the system's requests for one drive by running backend work as coroutines on the
 * extension loop. Work that needs the server goes through runWithProgress() or startTask(), which
 * give it its own SyncAPI copy with a cancellation token and tie that token to a progress. What an
 * operation throws is caught in runItemTask() or runTask() and turned by providerError() into the
 * error the completion handler gets. Requests that need no server, such as the root item and
 * thumbnails, are completed before the entry point returns.
 */
#include "extension/FileProviderExtension.h"

#include "session/AppRequest.h"
#include "fileprovider/Await.h"
#include "async/Cancellation.h"
#include "async/Clock.h"
#include "extension/ExtensionLoop.h"
#include "extension/FileProviderEnumerator.h"
#include "session/SessionStore.h"
#include "async/Spawn.h"
#include "async/ThreadAnchor.h"

namespace vt {

using fp::ErrorCode;
using fp::ItemIdentifier;

namespace {

// Parameters are taken by value so that the coroutine frame owns them: the lambda that started the
// task may be gone at the first suspension, and an operation that is itself a coroutine lambda
// reads its captures from this copy. The completion is called outside the try block, so that an
// exception it throws is not taken for a failure of the operation and answered with a second call.
QCoro::Task<void> runItemTask(FileProviderExtension::ItemOperation operation, SyncAPI api,
                              fp::ItemHandler completion, fp::ProgressPtr progress)
{
    fp::ItemPtr result;
    std::exception_ptr failure;
    try {
        auto running = operation(api);
        fp::ItemPtr r = co_await std::move(running);
        result = std::move(r);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        completion(nullptr, FileProviderExtension::providerError(failure));
    else
        completion(result, std::nullopt);
    progress->setCompletedUnitCount(1);
}

// Same scheme as runItemTask() for operations without a result: success is reported as an empty
// error.
QCoro::Task<void> runTask(FileProviderExtension::Operation operation, SyncAPI api, fp::ErrorHandler completion,
                          fp::ProgressPtr progress)
{
    std::exception_ptr failure;
    try {
        auto running = operation(api);
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        completion(FileProviderExtension::providerError(failure));
    else
        completion(std::nullopt);
    progress->setCompletedUnitCount(1);
}

// A task of one pointer type does not convert to a task of another, so the item is awaited here
// and the pointer converted on return.
QCoro::Task<fp::ItemPtr> lookUp(SyncAPI api, QString identifier)
{
    auto loading = FileProviderExtension::loadLiveItem(std::move(api), std::move(identifier));
    FileProviderItemPtr item = co_await std::move(loading);
    co_return item;
}

// Status and code must both match: a 404 with a code other than "not_found" is reported as
// cannotSynchronize with the message for that code, not as a missing item.
fp::Error serverError(const SyncAPIError &error)
{
    if (error.status() == 409 && error.code() == QLatin1String("name_conflict"))
        return fp::Error(ErrorCode::filenameCollision);
    if (error.status() == 404 && error.code() == QLatin1String("not_found"))
        return fp::Error(ErrorCode::noSuchItem);
    return fp::Error(ErrorCode::cannotSynchronize,
                     {{QString::fromLatin1(fp::localizedDescriptionKey), SyncAPIError::message(error.code())}});
}

// Work refused for want of a session waits until the system hears that the error is resolved.
// A session that has expired is renewed only once the refresh rule calls it due, and nobody
// else may say when that is (the app need not run): the extension tells the system itself, for
// each domain, at that moment, and the next request renews it.
void resolveWhenSessionRenewable()
{
    // The two statics below are touched only in functions posted to this loop, so they need no
    // lock.
    postTo(extensionLoop(), [] {
        // Lives on the extension loop for the process (a timer goes on the thread it was made on).
        static auto *timer = new std::unique_ptr<TimerHandle>;
        static auto *armedFor = new QDateTime;
        const auto session = SessionStore::shared().loadSession();
        if (!session)
            return;
        const QDateTime now = Clock::shared().now();
        // A session that expired at 12:00 and is due at 12:05 gets, at 12:01, a timer of 240000
        // ms. Without a due time there is no moment to wait for.
        const auto due = SessionStore::shared().refreshDueAt(*session);
        // Refused before it expired, or due already: renewing is not what it waits for.
        if (!due || now < session->expiresAt || *due <= now)
            return;
        // Several requests refused during one wait share one timer; a different due time replaces
        // it.
        if (*timer && (*timer)->isActive() && *armedFor == *due)
            return;
        *armedFor = *due;
        *timer = Clock::shared().singleShot(Millis(now.msecsTo(*due)), [] {
            // The reset is posted, not done here, because it destroys the handle of the timer
            // whose callback is running.
            postTo(extensionLoop(), [] { timer->reset(); });
            fp::Manager::getDomains([](QList<fp::Domain> domains, fp::OptionalError error) {
                if (error)
                    return;
                for (const fp::Domain &domain : domains)
                    if (auto manager = fp::Manager::forDomain(domain))
                        manager->signalErrorResolved(fp::Error(ErrorCode::notAuthenticated), [](fp::OptionalError) {});
            });
        });
    });
}

} // namespace

FileProviderExtension::FileProviderExtension(const fp::Domain &domain)
    : m_domain(domain),
      m_api(domain.identifier(), SyncAPI::localDeviceName()),
      m_manager(fp::Manager::forDomain(domain))
{
}

void FileProviderExtension::invalidate() {}

// The token goes into the client copy before the task starts, so the operation holds it from its
// first call. The progress's handler keeps its own copy of the source, which lets a cancellation
// reach the task after this function has returned.
fp::ProgressPtr FileProviderExtension::runWithProgress(ItemOperation operation, fp::ItemHandler completion) const
{
    CancellationSource source;
    SyncAPI api = m_api;
    api.cancellation = source.token();
    auto progress = fp::Progress::make(1);
    spawn(extensionLoop(), [operation = std::move(operation), api, completion = std::move(completion), progress] {
        return runItemTask(operation, api, completion, progress);
    });
    progress->setCancellationHandler([source] { source.cancel(); });
    return progress;
}

fp::ProgressPtr FileProviderExtension::runWithProgress(Operation operation, fp::ErrorHandler completion) const
{
    CancellationSource source;
    SyncAPI api = m_api;
    api.cancellation = source.token();
    auto progress = fp::Progress::make(1);
    spawn(extensionLoop(), [operation = std::move(operation), api, completion = std::move(completion), progress] {
        return runTask(operation, api, completion, progress);
    });
    progress->setCancellationHandler([source] { source.cancel(); });
    return progress;
}

// Nothing here catches exceptions, calls a completion handler or advances the progress: `body` has
// to do all three itself.
void FileProviderExtension::startTask(const fp::ProgressPtr &progress, TaskBody body) const
{
    CancellationSource source;
    SyncAPI api = m_api;
    api.cancellation = source.token();
    spawn(extensionLoop(), [body = std::move(body), api] { return body(api); });
    progress->setCancellationHandler([source] { source.cancel(); });
}

QCoro::Task<void> FileProviderExtension::signalWorkingSet(fp::ManagerPtr manager)
{
    if (!manager)
        co_return;
    // Wraps the callback in an awaitable; the captured pointer keeps the manager alive until the
    // signal has been sent.
    auto signalling = fp::awaitCompletion<fp::OptionalError>([manager](std::function<void(fp::OptionalError)> done) {
        manager->signalEnumerator(ItemIdentifier::workingSet(), std::move(done));
    });
    fp::OptionalError ignored = co_await std::move(signalling);
    Q_UNUSED(ignored);
}

fp::ProgressPtr FileProviderExtension::item(const ItemIdentifier &identifier, const fp::Request &,
                                            fp::ItemHandler completion)
{
    // The root has no server record, so it is answered from the shared root item without a
    // request.
    if (identifier == ItemIdentifier::rootContainer()) {
        completion(FileProviderItem::root(), std::nullopt);
        return fp::Progress::make();
    }
    // The drive has no trash, and the working set is never an item.
    if (identifier == ItemIdentifier::trashContainer() || identifier == ItemIdentifier::workingSet()) {
        completion(nullptr, fp::Error(ErrorCode::noSuchItem));
        return fp::Progress::make();
    }
    // Copied out because the task may run after the reference to `identifier` has ended.
    const QString id = identifier.rawValue();
    return runWithProgress(ItemOperation([id](SyncAPI api) { return lookUp(std::move(api), id); }),
                           std::move(completion));
}

QCoro::Task<FileProviderItemPtr> FileProviderExtension::loadLiveItem(SyncAPI api, QString identifier)
{
    auto lookup = api.getItem(identifier);
    RemoteItem record = co_await std::move(lookup);
    // Throwing the same error as a real 404 sends this through serverError() to noSuchItem, so
    // callers need no separate case for a record that is not live.
    if (!record.isLive())
        throw SyncAPIError::server(404, QStringLiteral("not_found"));
    co_return std::make_shared<const FileProviderItem>(std::move(record));
}

fp::EnumeratorPtr FileProviderExtension::enumerator(const ItemIdentifier &container, const fp::Request &)
{
    return std::make_shared<FileProviderEnumerator>(container, m_api);
}

// Reports neither an image nor an error for each identifier, then success. The progress is
// returned already full; an empty list still gets its completion call.
fp::ProgressPtr FileProviderExtension::fetchThumbnails(const QList<ItemIdentifier> &identifiers, const QSize &,
                                                       fp::ThumbnailHandler perThumbnail, fp::ErrorHandler completion)
{
    for (const ItemIdentifier &id : identifiers)
        perThumbnail(id, std::nullopt, std::nullopt);
    completion(std::nullopt);
    auto progress = fp::Progress::make(identifiers.size());
    progress->setCompletedUnitCount(identifiers.size());
    return progress;
}

// The switch has no default label, so that compiler warnings can point out a newly added case; the
// return after it covers values outside the enumerators.
fp::Error FileProviderExtension::providerError(const SyncAPIError &error)
{
    switch (error.kind()) {
    case SyncAPIError::Case::server:
        // The server's answer goes along, so that the system can tell a refused write from a failure.
        return serverError(error).withUnderlying(error.status(), error.code());
    case SyncAPIError::Case::notSignedIn:
        // Makes this more than a conversion: mapping the error also arms the timer that later
        // tells the system to try again.
        resolveWhenSessionRenewable();
        return fp::Error(ErrorCode::notAuthenticated);
    case SyncAPIError::Case::resyncRequired:
        return fp::Error(ErrorCode::syncAnchorExpired);
    case SyncAPIError::Case::unreachable:
        return fp::Error(ErrorCode::serverUnreachable);
    }
    return fp::Error(ErrorCode::cannotSynchronize);
}

// Rethrows to recover the exception's type. `error` must not be null, which std::rethrow_exception
// does not allow; the task functions above test for that first.
fp::Error FileProviderExtension::providerError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SyncAPIError &e) {
        return providerError(e);
    } catch (...) {
        return fp::Error::from(std::current_exception());
    }
}

bool FileProviderExtension::isCatalogCacheName(const QString &name)
{
    // "Trip Smart Previews.lrdata" also ends with " Previews.lrdata", hence the second test: it is
    // not a cache name, while "Trip Previews.lrdata" is.
    if (name.endsWith(QLatin1String(" Previews.lrdata")) && !name.endsWith(QLatin1String(" Smart Previews.lrdata")))
        return true;
    if (name == QLatin1String("Previews.lrdata"))
        return true;
    return name.endsWith(QLatin1String(" Helper.lrdata")) || name == QLatin1String("Helper.lrdata");
}

// Compares the bare name, case-sensitively, cheapest list first. "Trip.lrcat-wal" is ignored by
// its suffix and "~$Budget.xlsx" by its prefix, while the catalog "Trip.lrcat" itself is not.
bool FileProviderExtension::isIgnoredFilename(const QString &name)
{
    static const QStringList exact = {QStringLiteral(".DS_Store"), QStringLiteral("Thumbs.db"),
                                      QStringLiteral("desktop.ini"), QStringLiteral(".localized")};
    static const QStringList prefixes = {QStringLiteral("._"), QStringLiteral("~$"), QStringLiteral(".~lock.")};
    static const QStringList suffixes = {QStringLiteral(".tmp"), QStringLiteral(".lrcat-wal"),
                                         QStringLiteral(".lrcat.lock"), QStringLiteral(".lrcat-journal"),
                                         QStringLiteral(".cosessiondb-journal")};
    if (exact.contains(name))
        return true;
    for (const QString &p : prefixes)
        if (name.startsWith(p))
            return true;
    for (const QString &s : suffixes)
        if (name.endsWith(s))
            return true;
    return isCatalogCacheName(name);
}

// Each call posts a request to the app, so call it once per attempt to open the item, not just to
// build an error. Any tier but "restoring" gets the wording for an archived item.
fp::Error FileProviderExtension::archivedItemError(const RemoteItem &item)
{
    const bool restoring = item.tier == QLatin1String("restoring");
    auto request = AppRequest::Request::make(AppRequest::Kind::archivedOpen);
    request.name = item.name;
    request.tier = item.tier;
    AppRequest::post(request);

    const QString description = QStringLiteral("\u201C") + item.name
        + (restoring ? QStringLiteral("\u201D is being restored.") : QStringLiteral("\u201D is in the archive."));
    const QString suggestion = restoring
        ? QStringLiteral("Restoring \u2014 it will be ready within 48 hours.")
        : QStringLiteral("Right-click it and choose Restore from archive. It will be ready in up to 48 hours.");
    return fp::Error(ErrorCode::cannotSynchronize,
                     {{QString::fromLatin1(fp::localizedDescriptionKey), description},
                      {QString::fromLatin1(fp::localizedRecoverySuggestionErrorKey), suggestion}});
}

} // namespace vt

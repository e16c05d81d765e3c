/*
 * Turns the File Provider manager's callback calls into coroutines that a caller can co_await.
 * Calls that answer with only an optional error share one helper; those that answer with two
 * values pack them into one, since an awaiter yields a single result. Two plain functions work out
 * from a progress object how many files are left.
 */
#include "drive/DomainCalls.h"

#include "fileprovider/Await.h"

#include <algorithm>

namespace vt::domains {

// Awaiters are named, never temporaries of the co_await expression: GCC 12 may destroy such
// temporaries twice.
using fp::awaitCompletion;
using fp::OptionalError;

namespace {

// One call whose completion handler takes an optional error.
QCoro::Task<OptionalError> call(std::function<void(fp::ErrorHandler)> start)
{
    auto waiting = awaitCompletion<OptionalError>([start](auto done) { start(std::move(done)); });
    OptionalError error = co_await waiting;
    co_return error;
}

} // namespace

QCoro::Task<QList<fp::Domain>> list()
{
    using Answer = std::pair<QList<fp::Domain>, OptionalError>;
    // The pair carries both callback arguments through the one value the awaiter can give back.
    auto waiting = awaitCompletion<Answer>([](auto done) {
        fp::Manager::getDomains([done](QList<fp::Domain> domains, OptionalError error) { done({std::move(domains), std::move(error)}); });
    });
    const Answer answer = co_await waiting;
    // On an error the domains are dropped, so a caller can't tell a failure from an empty list.
    co_return answer.second ? QList<fp::Domain>() : answer.first;
}

QCoro::Task<OptionalError> add(fp::Domain domain)
{
    // The lambda holds its own copy of the domain, so the call doesn't depend on the caller's
    // object.
    return call([domain](fp::ErrorHandler done) { fp::Manager::addDomain(domain, std::move(done)); });
}

QCoro::Task<Removal> remove(fp::Domain domain, fp::RemoveDomainMode mode)
{
    auto waiting = awaitCompletion<Removal>([domain, mode](auto done) {
        fp::Manager::removeDomain(domain, mode,
                                  [done](std::optional<QUrl> url, OptionalError error) { done({std::move(url), std::move(error)}); });
    });
    Removal removal = co_await waiting;
    co_return removal;
}

QCoro::Task<OptionalError> signalEnumerator(fp::ManagerPtr manager, fp::ItemIdentifier container)
{
    return call([manager, container](fp::ErrorHandler done) { manager->signalEnumerator(container, std::move(done)); });
}

QCoro::Task<OptionalError> signalErrorResolved(fp::ManagerPtr manager, fp::Error error)
{
    return call([manager, error](fp::ErrorHandler done) { manager->signalErrorResolved(error, std::move(done)); });
}

QCoro::Task<OptionalError> reimport(fp::ManagerPtr manager, fp::ItemIdentifier below)
{
    return call([manager, below](fp::ErrorHandler done) { manager->reimportItems(below, std::move(done)); });
}

qint64 filesLeft(const fp::ProgressPtr &progress)
{
    if (!progress)
        return 0;
    // With 10 files in total and 4 completed this gives 6. With no total and 3 completed the
    // difference is -3, and the result is 0.
    return std::max<qint64>(0, progress->fileTotalCount().value_or(0) - progress->fileCompletedCount().value_or(0));
}

std::optional<qint64> filesLeftIfKnown(const fp::ProgressPtr &progress)
{
    // Only a progress with a negative total is unknown; a null one falls through and counts as 0
    // files left.
    if (progress && progress->totalUnitCount() < 0)
        return std::nullopt;
    return filesLeft(progress);
}

} // namespace vt::domains

/*
 * Provides a scripted file provider extension for tests of a host. A test fills a shared script
 * with pages, changes and failures; the enumerators look up each answer under the script's lock,
 * note the request, and deliver the answer from a pool thread. The extension's other calls
 * complete on the caller's thread before they return, unless a test installs its own fetch
 * handler. Because several threads use the script, a test should go through its locking accessors
 * once enumeration has begun.
 */
#pragma once

#include "fileprovider/Extension.h"

#include <QMap>
#include <QMutex>
#include <QSet>
#include <QThreadPool>

#include <memory>
#include <optional>

namespace vt::fp::test {

// Each item made here carries the same version pair, so a test that needs a newer version has to
// set it itself.
inline PlainItem fileItem(const QString &id, const QString &name, ItemIdentifier parent = ItemIdentifier::rootContainer())
{
    PlainItem item;
    item.identifier = ItemIdentifier(id);
    item.parent = parent;
    item.name = name;
    item.version = {QByteArray("v1"), QByteArray("1.ready.1")};
    return item;
}

// Each element is a separate copy on the heap, so observers may keep the list after the scripted
// page is gone.
inline ItemList itemPtrs(const QList<PlainItem> &items)
{
    ItemList list;
    for (const auto &item : items)
        list.append(std::make_shared<PlainItem>(item));
    return list;
}

// An empty next page ends the listing.
struct SnapshotPage {
    QList<PlainItem> items;
    std::optional<Page> next;
};

// The next anchor is what the observer is told to continue from, and moreComing tells it to ask
// again at once.
struct ChangePage {
    QList<PlainItem> updated;
    QList<ItemIdentifier> deleted;
    SyncAnchor next;
    bool moreComing = false;
};

// What the scripted working set answers, and what it was asked. Shared with the test; the
// enumerator answers on pool threads, as a real extension's tasks would.
struct Script {
    // Mutable so that the const getter can lock it too.
    mutable QMutex mutex;
    // A key that is not in the map answers as an empty last page, not as an error.
    QMap<Page, SnapshotPage> pages; // the initial page under the empty key
    QMap<SyncAnchor, ChangePage> changes;
    std::optional<SyncAnchor> currentAnchor;
    // Each request uses up one entry, so with two failures queued the third request gets the
    // normal answer. These come before the unreachable pages.
    QList<Error> pageFailures;   // the next item enumerations fail with these, in order
    QSet<Page> unreachablePages;  // these pages fail with serverUnreachable each time they are asked for
    QList<Error> changeFailures; // likewise for change enumerations
    bool finishTwice = false;
    std::function<void()> onCreate; // runs as each creation reaches the extension
    // Answers content fetches when set (on the caller's thread): returns the fetch's progress.
    std::function<ProgressPtr(FetchContentsHandler)> onFetch;

    QList<Page> pagesAsked;
    QList<SyncAnchor> anchorsAsked;
    int anchorQueries = 0;

    // The function runs with the mutex held, and QMutex is not recursive by default, so it must
    // not call set or get on the same script.
    void set(std::function<void(Script &)> fn)
    {
        QMutexLocker lock(&mutex);
        fn(*this);
    }
    // Returns by value, so the result stays usable after the lock is released. The type has to be
    // named by the caller, since a lambda gives no std::function to deduce it from.
    template<typename T>
    T get(std::function<T(const Script &)> fn) const
    {
        QMutexLocker lock(&mutex);
        return fn(*this);
    }
};

class FakeEnumerator final : public Enumerator {
public:
    explicit FakeEnumerator(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    void invalidate() override {}

    void enumerateItems(EnumerationObserverPtr observer, const Page &startingAt) override
    {
        // The various forms of the initial page are folded into the empty key, so the script and
        // the record of requests need only one spelling.
        const Page key = isInitialPage(startingAt) ? Page() : startingAt;
        // The lock covers lookup and recording. The pool task works on copies alone and may run
        // after a test has changed the script.
        QMutexLocker lock(&m_script->mutex);
        m_script->pagesAsked.append(key);
        std::optional<Error> failure;
        if (!m_script->pageFailures.isEmpty())
            failure = m_script->pageFailures.takeFirst();
        else if (m_script->unreachablePages.contains(key))
            failure = Error(ErrorCode::serverUnreachable);
        const SnapshotPage page = m_script->pages.value(key);
        const bool twice = m_script->finishTwice;
        // Observers are called without the script's lock, so they can start the next enumeration
        // from inside a callback.
        QThreadPool::globalInstance()->start([observer, failure, page, twice] {
            if (failure)
                return observer->finishEnumeratingWithError(*failure);
            observer->didEnumerateItems(itemPtrs(page.items));
            observer->finishEnumeratingUpToPage(page.next);
            // A second finish lets a test check that the host counts only one end per enumeration.
            if (twice)
                observer->finishEnumeratingUpToPage(std::nullopt);
        });
    }

    void enumerateChanges(ChangeObserverPtr observer, const SyncAnchor &fromAnchor) override
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->anchorsAsked.append(fromAnchor);
        std::optional<Error> failure;
        if (!m_script->changeFailures.isEmpty())
            failure = m_script->changeFailures.takeFirst();
        // Looked up separately because value() gives a default ChangePage for an unknown anchor,
        // which would report an empty anchor as the next one.
        const bool known = m_script->changes.contains(fromAnchor);
        const ChangePage page = m_script->changes.value(fromAnchor);
        QThreadPool::globalInstance()->start([observer, failure, known, page, fromAnchor] {
            if (failure)
                return observer->finishEnumeratingWithError(*failure);
            // An unknown anchor means nothing has changed: the same anchor goes back with no more
            // to come.
            if (!known)
                return observer->finishEnumeratingChangesUpToSyncAnchor(fromAnchor, false);
            // Empty batches are left out, so an observer hears of updates or deletions only when
            // there are some.
            if (!page.updated.isEmpty())
                observer->didUpdateItems(itemPtrs(page.updated));
            if (!page.deleted.isEmpty())
                observer->didDeleteItemsWithIdentifiers(page.deleted);
            observer->finishEnumeratingChangesUpToSyncAnchor(page.next, page.moreComing);
        });
    }

    void currentSyncAnchor(SyncAnchorHandler completion) override
    {
        QMutexLocker lock(&m_script->mutex);
        ++m_script->anchorQueries;
        // An unset anchor is passed on as an empty optional.
        const auto anchor = m_script->currentAnchor;
        QThreadPool::globalInstance()->start([completion, anchor] { completion(anchor); });
    }

private:
    std::shared_ptr<Script> m_script;
};

// Serves only enumeration; the other entry points answer featureUnsupported at once.
class FakeExtension final : public ReplicatedExtension {
public:
    // Inside the initializer's parentheses the name means the parameter, not the member, so this
    // moves the argument into the field.
    FakeExtension(Domain domain, std::shared_ptr<Script> script) : domain(std::move(domain)), m_script(std::move(script)) {}

    void invalidate() override { invalidated = true; }

    ProgressPtr item(const ItemIdentifier &, const Request &, ItemHandler completion) override
    {
        completion(nullptr, Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    // The container is ignored: whichever one is asked for, the enumerator answers from the same
    // script.
    EnumeratorPtr enumerator(const ItemIdentifier &, const Request &) override
    {
        return std::make_shared<FakeEnumerator>(m_script);
    }
    ProgressPtr fetchContents(const ItemIdentifier &, const std::optional<ItemVersion> &, const Request &,
                              FetchContentsHandler completion) override
    {
        // The handler is copied out under the lock and called after it is released, so it may use
        // the script itself.
        if (const auto fetch = m_script->get<std::function<ProgressPtr(FetchContentsHandler)>>(
                [](const Script &s) { return s.onFetch; }))
            return fetch(std::move(completion));
        completion(std::nullopt, nullptr, Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    ProgressPtr createItem(const ItemPtr &itemTemplate, ItemFields, const std::optional<QUrl> &, CreateItemOptions,
                           const Request &, ItemChangeHandler completion) override
    {
        {
            // The template is recorded in a scope of its own, before the hook runs. The hook can
            // therefore call templates() without a deadlock and already finds this creation there.
            QMutexLocker lock(&m_mutex);
            m_templates.append(PlainItem(*itemTemplate));
        }
        if (const auto hook = m_script->get<std::function<void()>>([](const Script &s) { return s.onCreate; }))
            hook();
        // The creation is refused even when a hook ran; the hook only observes or delays it.
        completion(nullptr, {}, false, Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    // The templates of the creations asked so far.
    QList<PlainItem> templates() const
    {
        QMutexLocker lock(&m_mutex);
        return m_templates;
    }
    ProgressPtr modifyItem(const ItemPtr &, const ItemVersion &, ItemFields, const std::optional<QUrl> &,
                           ModifyItemOptions, const Request &, ItemChangeHandler completion) override
    {
        completion(nullptr, {}, false, Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }
    ProgressPtr deleteItem(const ItemIdentifier &, const ItemVersion &, DeleteItemOptions, const Request &,
                           ErrorHandler completion) override
    {
        completion(Error(CocoaErrorCode::featureUnsupported));
        return Progress::make();
    }

    Domain domain;
    // Atomic, so a test may poll it while another thread invalidates the extension.
    std::atomic<bool> invalidated{false};

private:
    std::shared_ptr<Script> m_script;
    mutable QMutex m_mutex;
    QList<PlainItem> m_templates;
};

} // namespace vt::fp::test

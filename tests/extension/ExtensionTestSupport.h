/*
 * Gives the extension tests a backend on loopback that answers from scripts, a fixture with a
 * signed-in session, and recorders that turn callback answers into plain fields. A test scripts
 * its actions, passes a handler or observer from here to the code it tests, spins the loop with
 * driveUntil() and then reads the recorder. The backend logs requests as they arrive, so a test
 * can check what was sent as well as what was answered. The fixture swaps process-wide defaults
 * and the extension loop and clears them on destruction, so two fixtures must not overlap.
 */
#pragma once

#include "fileprovider/Enumeration.h"
#include "fileprovider/Extension.h"
#include "extension/ExtensionLoop.h"
#include "tests/support/FakeClock.h"
#include "session/SessionStore.h"
#include "tests/support/StubServer.h"
#include "sync/SyncAPIError.h"
#include "tests/support/TempContainer.h"
#include "async/ThreadAnchor.h"
#include "defaults/UserDefaults.h"
#include "async/WorkerPool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

namespace vt::test {

// An empty name falls back to the id plus ".txt": record("i3") is named "i3.txt". Kind, version
// and size are fixed.
inline QJsonObject record(const QString &id, const QString &name = {}, const QString &status = QStringLiteral("live"),
                          const QString &tier = QStringLiteral("ready"))
{
    return QJsonObject{{"id", id},          {"kind", "file"},  {"name", name.isEmpty() ? id + ".txt" : name},
                       {"version", 1},      {"size_bytes", 5}, {"tier", tier},
                       {"status", status}};
}

// The range is half open: records(3, 2) gives i3 and i4, and a count of zero gives an empty array.
inline QJsonArray records(int from, int count)
{
    QJsonArray a;
    for (int i = from; i < from + count; ++i)
        a.append(record(QStringLiteral("i%1").arg(i)));
    return a;
}

inline StubResponse ok(const QJsonObject &reply) { return StubResponse::json(200, reply); }
inline StubResponse failure(int status, const char *code)
{
    return StubResponse::json(status, QJsonObject{{"error", code}});
}

// The backend on loopback, answering per action; an action without a script answers
// 400 "unknown_action".
class ScriptedBackend {
public:
    using Action = std::function<StubResponse(const QJsonObject &body)>;

    // The handler captures `this` and looks scripts up per request, so they can be set after
    // construction, but the object must stay where it is while the stub can call it.
    ScriptedBackend()
    {
        stub.setHandler([this](const RecordedRequest &r) -> std::optional<StubResponse> {
            // Signed storage URLs point at the same stub, outside the functions.
            if (!r.path.contains(QLatin1String("functions/v1/"))) {
                storageRequests.append(r);
                return storage ? storage(r) : StubResponse::text(200, QByteArray());
            }
            const QJsonObject body = r.json().toObject();
            const QString action = body.value("action").toString();
            // Logged before the lookup, so unscripted actions are counted too, and a script that
            // calls count() finds its own request included.
            seen.append(body);
            if (const auto it = actions.constFind(action); it != actions.cend())
                return (*it)(body);
            return failure(400, "unknown_action");
        });
    }

    int count(const QString &action) const
    {
        return int(std::count_if(seen.begin(), seen.end(),
                                 [&](const QJsonObject &b) { return b.value("action").toString() == action; }));
    }
    QList<QJsonObject> bodies(const QString &action) const
    {
        QList<QJsonObject> out;
        for (const auto &b : seen)
            if (b.value("action").toString() == action)
                out.append(b);
        return out;
    }

    // Scripts go along with the logs, so a test that carries on after this has to script its
    // actions again.
    void clear()
    {
        actions.clear();
        seen.clear();
        storage = nullptr;
        storageRequests.clear();
        stub.clear();
    }

    // A signed storage URL on this stub.
    QString storageURL(const QString &name) const { return stub.url().toString() + QStringLiteral("storage/") + name; }

    // start_upload offers one signed PUT; finish_upload answers with `finish`.
    void scriptSingleUpload(Action finish)
    {
        // The id is fixed, so two uploads in one test share "up-1". The put_url has no
        // "functions/v1/" in it, which sends the PUT to the storage branch of the handler.
        actions["start_upload"] = [this](const QJsonObject &) {
            return StubResponse::json(200, QJsonObject{{"upload_id", "up-1"},
                                                       {"mode", "single"},
                                                       {"put_url", storageURL(QStringLiteral("put/up-1"))}});
        };
        actions["finish_upload"] = std::move(finish);
        actions["abort_upload"] = [](const QJsonObject &) { return StubResponse::json(200, QJsonObject{}); };
    }

    StubServer stub;
    QHash<QString, Action> actions;
    QList<QJsonObject> seen;
    std::function<StubResponse(const RecordedRequest &)> storage;
    QList<RecordedRequest> storageRequests;
};

// What a creation or modification answered.
struct ChangeAnswer {
    int calls = 0;
    fp::ItemPtr item;
    fp::ItemFields pending;
    bool fetchContent = false;
    fp::OptionalError error;

    // Empty before an answer as well as for an answer without an item, so check `calls` or `error`
    // first.
    QString id() const { return item ? item->itemIdentifier().rawValue() : QString(); }
};

// The closure shares ownership of the answer, so a reply that comes after the test has let go
// still writes to a live object.
inline fp::ItemChangeHandler recordChange(std::shared_ptr<ChangeAnswer> answer)
{
    return [answer](fp::ItemPtr item, fp::ItemFields pending, bool fetch, fp::OptionalError error) {
        ++answer->calls;
        answer->item = std::move(item);
        answer->pending = pending;
        answer->fetchContent = fetch;
        answer->error = std::move(error);
    };
}

// `error` is empty both before an answer and after a success; only `calls` tells the two apart.
struct ErrorAnswer {
    int calls = 0;
    fp::OptionalError error;
};

inline fp::ErrorHandler recordError(std::shared_ptr<ErrorAnswer> answer)
{
    return [answer](fp::OptionalError error) {
        ++answer->calls;
        answer->error = std::move(error);
    };
}

// The description the system shows for a cannotSynchronize error.
inline bool isCannotSynchronize(const fp::OptionalError &error, const QString &code)
{
    // The error code does not say which refusal it was, so the text looked up for `code` is
    // compared too. An absent error gives false.
    return error && error->is(fp::ErrorCode::cannotSynchronize)
        && error->localizedDescription() == SyncAPIError::message(code);
}

// Everything the extension touches, fresh per test: container with a signed-in session,
// its own defaults file, the tasks on this thread.
class ExtensionFixture {
public:
    explicit ExtensionFixture(FakeClock &clock)
        : container(std::make_unique<TempContainer>()),
          defaults(std::make_shared<UserDefaults>(defaultsDir.filePath("VantrelFilesProvider.json")))
    {
        UserDefaults::setStandardForTesting(defaults);
        setExtensionLoopForTesting(threadAnchor());
        StoredSession s;
        s.accessToken = QStringLiteral("access-1");
        s.refreshToken = QStringLiteral("refresh-1");
        s.userId = QStringLiteral("user-1");
        // A day ahead on the fake clock, not the real one, so it is the advances in driveUntil()
        // that bring expiry nearer.
        s.expiresAt = clock.now().addDays(1);
        SessionStore::shared().saveSession(s);
    }
    ~ExtensionFixture()
    {
        // Work left in the pools may still use the test's loop and defaults, so both pools run dry
        // before these are taken away.
        threadPool(Pool::blocking)->waitForDone();
        threadPool(Pool::compute)->waitForDone();
        setExtensionLoopForTesting(nullptr);
        UserDefaults::setStandardForTesting(nullptr);
    }

    std::unique_ptr<TempContainer> container;
    // Must stay above `defaults`: members are initialised in declaration order, and `defaults`
    // takes its path from this directory.
    QTemporaryDir defaultsDir;
    std::shared_ptr<UserDefaults> defaults;
};

// Runs the loop until `done`, moving the fake clock through every back-off sleep the code
// asks for (never through a request's 60 s time-out). The real-time budget only bounds a
// hang: on a busy machine the loopback traffic alone can take many seconds.
inline bool driveUntil(FakeClock &clock, const std::function<bool()> &done, int realTimeoutMs = 60000)
{
    // Delays asked for before this call are not replayed. With three already listed, the first one
    // acted on is the one at index 3.
    std::size_t seen = clock.requestedDelays().size();
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < realTimeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto &delays = clock.requestedDelays();
        // The size is read again on each pass, so a delay added while the clock advances is
        // handled in the same sweep.
        while (seen < delays.size()) {
            const Millis d = delays[seen++];
            // A back-off of 2 s moves the clock by 2 s. An entry of exactly 60 s is taken for a
            // time-out and skipped, so a back-off of that length would not be driven.
            if (d != Millis(60000))
                clock.advance(d);
        }
    }
    // Asked once more, so a condition met in the last pass counts even if the budget has just run
    // out.
    return done();
}

// Either ending raises `finishes`, so a value of 1 means the enumeration ended exactly once, and
// `error` tells which way. Batches are kept apart as delivered; ids() flattens them in order and
// keeps duplicates.
struct EnumerationRecord final : fp::EnumerationObserver {
    void didEnumerateItems(const fp::ItemList &items) override { batches.append(items); }
    void finishEnumeratingUpToPage(const std::optional<fp::Page> &next) override
    {
        ++finishes;
        nextPage = next;
    }
    void finishEnumeratingWithError(const fp::Error &e) override
    {
        ++finishes;
        error = e;
    }
    QStringList ids() const
    {
        QStringList out;
        for (const auto &batch : batches)
            for (const auto &item : batch)
                out.append(item->itemIdentifier().rawValue());
        return out;
    }

    QList<fp::ItemList> batches;
    std::optional<fp::Page> nextPage;
    fp::OptionalError error;
    int finishes = 0;
};

struct ChangeRecord final : fp::ChangeObserver {
    void didUpdateItems(const fp::ItemList &items) override
    {
        // Runs before the batch is stored, so the hook can act in the middle of an enumeration and
        // sees only the earlier batches in `updates`.
        if (onUpdate)
            onUpdate();
        updates.append(items);
    }
    void didDeleteItemsWithIdentifiers(const QList<fp::ItemIdentifier> &ids) override { deletions.append(ids); }
    void finishEnumeratingChangesUpToSyncAnchor(const fp::SyncAnchor &a, bool more) override
    {
        ++finishes;
        anchor = a;
        moreComing = more;
    }
    void finishEnumeratingWithError(const fp::Error &e) override
    {
        ++finishes;
        error = e;
    }
    QStringList updatedIds() const
    {
        QStringList out;
        for (const auto &batch : updates)
            for (const auto &item : batch)
                out.append(item->itemIdentifier().rawValue());
        return out;
    }
    QStringList deletedIds() const
    {
        QStringList out;
        for (const auto &batch : deletions)
            for (const auto &id : batch)
                out.append(id.rawValue());
        return out;
    }

    std::function<void()> onUpdate;
    QList<fp::ItemList> updates;
    QList<QList<fp::ItemIdentifier>> deletions;
    // Set by a successful finish only, so look at `error` before dereferencing it.
    std::optional<fp::SyncAnchor> anchor;
    bool moreComing = false;
    fp::OptionalError error;
    int finishes = 0;
};

} // namespace vt::test

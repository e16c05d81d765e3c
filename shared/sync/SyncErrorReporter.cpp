/*
 * Keeps a small JSON state in the shared container: when each error code was last recorded, and a
 * queue of failure records. record() hands the work to the blocking pool and swallows what goes
 * wrong; recordBlocking() cleans the code, then loads, changes and saves the state within one hold
 * of the session lock. State::toJson and State::fromJson must agree on key names and types,
 * because one bad entry makes fromJson reject the whole text and load() then gives the empty
 * state. load() and save() take no lock themselves, so a caller that changes the state has to hold
 * it.
 */
#include "sync/SyncErrorReporter.h"

#include "async/AtomicFile.h"
#include "async/Clock.h"
#include "sync/JsonRead.h"
#include "session/SessionLock.h"
#include "session/SharedConfig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include <climits>

namespace vt {

namespace {

std::optional<SyncErrorReporter::Queued> decodeQueued(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const auto org = jsonText(o.value(QLatin1String("organizationId")));
    const auto code = jsonText(o.value(QLatin1String("code")));
    const auto action = jsonText(o.value(QLatin1String("action")));
    // The range 0 to INT_MAX lets the narrowing to int below keep the value; a negative status
    // makes the entry undecodable.
    const auto status = jsonInteger(o.value(QLatin1String("httpStatus")), 0, INT_MAX);
    const auto at = jsonText(o.value(QLatin1String("occurredAt")));
    if (!org || !code || !action || !status || !at)
        return std::nullopt;
    return SyncErrorReporter::Queued{*org, *code, *action, int(*status), *at};
}

bool keepsCharacter(const QString &grapheme)
{
    if (grapheme == QLatin1String("_"))
        return true;
    // Decided by the first code point, read as UCS-4 so that a surrogate pair counts as one
    // character. A letter followed by a combining accent is kept whole.
    const char32_t first = grapheme.toUcs4().value(0);
    return QChar::isLetterOrNumber(first);
}

} // namespace

QByteArray SyncErrorReporter::State::toJson() const
{
    QJsonObject last;
    for (auto it = lastRecorded.cbegin(); it != lastRecorded.cend(); ++it)
        last.insert(it.key(), it.value());
    QJsonArray entries;
    for (const Queued &q : queue)
        entries.append(QJsonObject{{QStringLiteral("organizationId"), q.organizationId},
                                   {QStringLiteral("code"), q.code},
                                   {QStringLiteral("action"), q.action},
                                   {QStringLiteral("httpStatus"), q.httpStatus},
                                   {QStringLiteral("occurredAt"), q.occurredAt}});
    const QJsonObject root{{QStringLiteral("lastRecorded"), last}, {QStringLiteral("queue"), entries}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

std::optional<SyncErrorReporter::State> SyncErrorReporter::State::fromJson(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue last = root.value(QLatin1String("lastRecorded"));
    const QJsonValue queue = root.value(QLatin1String("queue"));
    if (!last.isObject() || !queue.isArray())
        return std::nullopt;
    State state;
    const QJsonObject lastObject = last.toObject();
    for (auto it = lastObject.constBegin(); it != lastObject.constEnd(); ++it) {
        if (!it.value().isDouble())
            return std::nullopt;
        state.lastRecorded.insert(it.key(), it.value().toDouble());
    }
    const QJsonArray entries = queue.toArray();
    for (const QJsonValue &v : entries) {
        auto q = decodeQueued(v);
        if (!q)
            return std::nullopt;
        state.queue.append(std::move(*q));
    }
    return state;
}

QString SyncErrorReporter::filePath(const QString &container)
{
    return container + QStringLiteral("/sync-errors.json");
}

QString SyncErrorReporter::sanitizeCode(const QString &code)
{
    QString kept;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, code);
    qsizetype start = 0;
    int taken = 0;
    // The limit counts characters looked at, not characters kept: "a-b" uses up three of the 60
    // and gives "ab".
    while (taken < maxCodeLength && start < code.size()) {
        qsizetype end = finder.toNextBoundary();
        // Without a further boundary the rest of the text is taken as one piece, so start advances
        // in each round and the loop ends.
        if (end < 0 || end <= start)
            end = code.size();
        const QString grapheme = code.mid(start, end - start);
        if (keepsCharacter(grapheme))
            kept += grapheme;
        ++taken;
        start = end;
    }
    return kept;
}

SyncErrorReporter::State SyncErrorReporter::load()
{
    const auto container = appGroupContainerURL();
    if (!container)
        return {};
    QFile f(filePath(*container));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    auto state = State::fromJson(f.readAll());
    return state ? std::move(*state) : State{};
}

void SyncErrorReporter::save(const State &state)
{
    const auto container = appGroupContainerURL();
    if (!container)
        return;
    writeFileAtomically(filePath(*container), state.toJson(), 0600);
}

QMap<QString, double> SyncErrorReporter::pruneLastRecorded(const QMap<QString, double> &lastRecorded, double now)
{
    QMap<QString, double> kept;
    for (auto it = lastRecorded.cbegin(); it != lastRecorded.cend(); ++it)
        if (now - it.value() < windowSeconds)
            kept.insert(it.key(), it.value());
    return kept;
}

QMap<QString, double> SyncErrorReporter::pruneLastRecorded(const QMap<QString, double> &lastRecorded)
{
    return pruneLastRecorded(lastRecorded, Clock::shared().nowReferenceSeconds());
}

void SyncErrorReporter::recordBlocking(const QString &organizationId, const QString &code, const QString &action,
                                       int httpStatus)
{
    const QString clean = sanitizeCode(code);
    if (clean.isEmpty())
        return;
    // Load, change and save share one hold of the lock. With separate holds, two recorders could
    // load the same state and the later save would drop the other's record.
    withSessionLockBlocking([&] {
        State state = load();
        // Read after the wait for the lock, and only once, so the window check and occurredAt
        // describe the same moment.
        const QDateTime nowTime = Clock::shared().now();
        const double now = toReferenceSeconds(nowTime);
        const auto last = state.lastRecorded.constFind(clean);
        // With a last recording at 1000, a call at 1599 is 599 s old and dropped, while one at
        // 1600 is recorded. Only the cleaned code is compared, so a different organization or
        // action does not open a new window.
        if (last != state.lastRecorded.cend() && now - last.value() < windowSeconds)
            return; // a repeat within the window; its date stays where it was
        state.lastRecorded.insert(clean, now);
        // The entry just inserted has age 0 and survives the pruning, which keeps the map from
        // collecting codes whose window is over.
        state.lastRecorded = pruneLastRecorded(state.lastRecorded, now);
        const QString occurredAt = nowTime.toUTC().toString(Qt::ISODate);
        state.queue.append(Queued{organizationId, clean, action, httpStatus, occurredAt});
        // New records go to the end, so the surplus is cut from the front: at 201 records the
        // oldest one goes.
        if (state.queue.size() > maxQueued)
            state.queue.remove(0, state.queue.size() - maxQueued);
        save(state);
    });
}

QCoro::Task<void> SyncErrorReporter::record(QString organizationId, QString code, QString action, int httpStatus)
{
    // A code that cleans to nothing would not be recorded, so it costs no trip to the pool.
    if (sanitizeCode(code).isEmpty())
        co_return;
    try {
        // The strings are captured by copy because the work runs on another thread.
        auto work = runOnPool(Pool::blocking, [organizationId, code, action, httpStatus] {
            recordBlocking(organizationId, code, action, httpStatus);
        });
        co_await std::move(work);
    } catch (...) {
        // Best effort: a lost record never changes the outcome of the call that failed.
    }
}

} // namespace vt

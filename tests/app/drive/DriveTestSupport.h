#pragma once

#include "tests/support/FakeClock.h"
#include "session/SessionStore.h"
#include "session/SharedConfig.h"
#include "tests/support/StubServer.h"

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace vt::test {

// "<prefix><from>" up to, not including, "<prefix><to>".
inline QStringList numbered(const QString &prefix, int from, int to)
{
    QStringList out;
    for (int i = from; i < to; ++i)
        out.append(prefix + QString::number(i));
    return out;
}

template<typename List, typename Fn>
QStringList mapped(const List &list, Fn fn)
{
    QStringList out;
    for (const auto &e : list)
        out.append(fn(e));
    return out;
}

// `stub` as this process's backend (the address is read once), with the fake clock and the
// fixed jitter in place; false when the address was read before.
inline bool useStubBackend(const StubServer &stub, FakeClock &clock, RandomSource &random)
{
    qputenv("VANTREL_API_BASE_URL", stub.url().toString().toUtf8());
    clock.install();
    RandomSource::setShared(&random);
    return apiBaseURL() == stub.url();
}

// A signed-in session in the shared store, "access-1" as its token.
inline void saveTestSession(const QDateTime &expiresAt)
{
    StoredSession s;
    s.accessToken = QStringLiteral("access-1");
    s.refreshToken = QStringLiteral("refresh-1");
    s.userId = QStringLiteral("user-1");
    s.expiresAt = expiresAt;
    SessionStore::shared().saveSession(s);
}

// The calls that reached `stub`, each labelled from its JSON body; a retried call counts once.
inline QStringList distinctCalls(const StubServer &stub, const std::function<QString(const QJsonObject &)> &label)
{
    QStringList out;
    for (const auto &r : stub.requests()) {
        const QString call = label(r.json().toObject());
        if (out.isEmpty() || out.last() != call)
            out.append(call);
    }
    return out;
}

} // namespace vt::test

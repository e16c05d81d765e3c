#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>

#include <mutex>
#include <optional>

namespace vt {

// The user's standing in one organization.
struct Whoami {
    QString organizationId;
    QString status; // "active" when paid up
    bool canManage = false;
    bool canWrite = true;

    bool operator==(const Whoami &) const = default;
};

// Membership answers per organization, fresh for 600 s; one per process.
class WhoamiCache {
public:
    static WhoamiCache &shared();

    static constexpr double freshSeconds = 600;

    struct Entry {
        QDateTime at;
        Whoami value;
    };

    // The stored answer when it was stored less than 600 s ago (a time ahead of the clock
    // counts as fresh).
    std::optional<Whoami> cached(const QString &organizationId) const;
    void store(const Whoami &value, const QString &organizationId);

    // Tests start from an empty cache.
    void clearForTesting();

private:
    WhoamiCache() = default;
    mutable std::mutex m_mutex;
    QMap<QString, Entry> m_entries;
};

} // namespace vt

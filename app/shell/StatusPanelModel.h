#pragma once

#include "session/SessionStore.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace vt {

class DriveModel;

// One organization's storage money this month, in paise.
struct StorageSummary {
    qint64 monthChargedPaise = 0;
    // Balance plus credit limit.
    qint64 creditLeftPaise = 0;

    bool operator==(const StorageSummary &) const = default;
};

// Rupees without fraction digits in the user's locale ("₹1,235"); "₹" and the whole rupees
// when the locale gives no text.
QString rupeesText(qint64 paise);

// The storage summary call's answer read: none unless status 200, a JSON object and "ok"
// true; missing amounts read 0; a credit that does not fit 64 bits is no summary.
std::optional<StorageSummary> storageSummaryFromReply(int status, const QByteArray &body);

// The tray panel's own data: each connected organization's storage summary, refetched at most
// once a minute of panel openings, and the number of files coming back from the archive.
// Main thread.
class StatusPanelModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int restoring READ restoring NOTIFY restoringChanged)
public:
    using SessionProvider = std::function<QCoro::Task<StoredSession>()>;
    static constexpr qint64 storageRefetchSeconds = 60;

    // Without a provider the session store's valid session is used.
    explicit StatusPanelModel(SessionProvider session = {}, QObject *parent = nullptr);

    const QHash<QString, StorageSummary> &storage() const { return m_storage; }
    int restoring() const { return m_restoring; }
    const std::optional<QDateTime> &storageLoadedAt() const { return m_storageLoadedAt; }

    // Runs at each panel opening: recounts restores, refetches the summaries when due.
    QCoro::Task<void> refresh(const DriveModel &drive);
    // Never fails: none instead.
    QCoro::Task<std::optional<StorageSummary>> fetchStorageSummary(QString organizationId);

    // Entries of the restore markers of these organizations; an unreadable marker counts 0.
    static int restoreCount(const QSet<QString> &organizationIds);

signals:
    void storageChanged();
    void restoringChanged();

private:
    SessionProvider m_session;
    QHash<QString, StorageSummary> m_storage;
    int m_restoring = 0;
    std::optional<QDateTime> m_storageLoadedAt;
};

} // namespace vt

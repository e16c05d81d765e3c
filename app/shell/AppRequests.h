#pragma once

#include "session/AppRequest.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

namespace vt {

class DriveModel;
class ShellDelegate;

// The app's side of the extension's requests: notices, web pages, links on the clipboard and
// the update alert, each repeating event at most once per window; and the daily notice for
// organizations whose storage is unpaid. Main thread; owned by the application delegate.
class AppRequestHandler : public QObject {
    Q_OBJECT
public:
    static constexpr double noticeWindowSeconds = 300;
    static constexpr double updateWindowSeconds = 21600;
    static constexpr double unpaidNoticeSeconds = 86400;

    AppRequestHandler(DriveModel &model, ShellDelegate &delegate, QObject *parent = nullptr);

    // Drains the request folder and acts on each fresh request in order. While the update
    // alert is up, the rest of its drain waits, and so do requests that later drains find:
    // they run, in order, once the alert is answered (the alert is never shown twice at once).
    void handleAppRequests();
    // The unpaid notice for each connected organization whose health is unpaid, at most once
    // a day per organization, also across launches.
    void checkUnpaidNotices();

    // When each notice key was last acted on.
    const QHash<QString, QDateTime> &lastNotice() const { return m_lastNotice; }
    // The update alert while it is up.
    QMessageBox *updateAlert() const { return m_alert; }

private:
    void processQueue();
    void handle(const AppRequest::Request &request);
    // The dedupe rule: false when `key` was acted on less than `window` seconds ago;
    // otherwise stamps it now.
    bool admit(const QString &key, double windowSeconds);
    void showUpdateRequiredAlert();

    DriveModel &m_model;
    ShellDelegate &m_delegate;
    QHash<QString, QDateTime> m_lastNotice;
    QList<AppRequest::Request> m_queue;
    QPointer<QMessageBox> m_alert;
};

} // namespace vt

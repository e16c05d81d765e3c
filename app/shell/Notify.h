#pragma once

#include <QString>

#include <QCoroTask>

#include <stdexcept>

namespace vt {

// The notification server refused a notice.
class NotifyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Posts one desktop notification (org.freedesktop.Notifications) with a title and a body, no
// sound and no actions. A later notice with the same identifier replaces the earlier one.
// Without a notification server (notices not allowed here) nothing is posted and the call
// succeeds; a refused post throws NotifyError. Notices are posted one at a time, in the order
// of the calls. Main thread.
QCoro::Task<void> notify(QString title, QString body, QString identifier);

// Starts notify() on a later turn of the loop and ignores its failure: how every notice of
// the app is posted.
void postNotice(QString title, QString body, QString identifier);

} // namespace vt

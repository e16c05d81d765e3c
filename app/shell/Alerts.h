#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

class QMessageBox;

namespace vt {

struct AlertSpec {
    QString text;
    QString informativeText;
    // In order; the first is the default. Empty: one "OK" button.
    QStringList buttons;
    // Bring the app forward first ("activate ignoring other applications").
    bool activate = true;
};

// Opens an application-modal alert without a nested event loop and calls `done` once with the
// index of the button that ended it (Escape and closing count as the last button).
QMessageBox *openAlert(const AlertSpec &spec, std::function<void(int button)> done);
// The same, awaited.
QCoro::Task<int> runAlert(AlertSpec spec);

} // namespace vt

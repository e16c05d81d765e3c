/*
 * Shows a message box and reports the chosen button by its position in the list, by callback or as
 * an awaited value. The box deletes itself on closing, so the returned pointer is valid only until
 * then.
 */
#include "shell/Alerts.h"

#include "fileprovider/Await.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace vt {

QMessageBox *openAlert(const AlertSpec &spec, std::function<void(int button)> done)
{
    auto *box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(spec.text);
    box->setInformativeText(spec.informativeText);
    const QStringList titles = spec.buttons.isEmpty() ? QStringList{QMessageBox::tr("OK")} : spec.buttons;
    QList<QAbstractButton *> buttons;
    for (int i = 0; i < titles.size(); ++i)
        buttons << box->addButton(titles.at(i), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    box->setDefaultButton(qobject_cast<QPushButton *>(buttons.first()));
    box->setEscapeButton(buttons.last());
    // Any end without a listed button gives -1 here and is reported as the last one: index 2 of
    // three.
    QObject::connect(box, &QDialog::finished, box, [box, buttons, done = std::move(done)] {
        const int index = buttons.indexOf(box->clickedButton());
        done(index < 0 ? int(buttons.size()) - 1 : index);
    });
    box->open();
    if (spec.activate) {
        box->raise();
        box->activateWindow();
    }
    return box;
}

// The spec is taken by value so that it lives in the coroutine while the lambda refers to it.
QCoro::Task<int> runAlert(AlertSpec spec)
{
    co_return co_await fp::awaitCompletion<int>([&spec](std::function<void(int)> done) { openAlert(spec, std::move(done)); });
}

} // namespace vt

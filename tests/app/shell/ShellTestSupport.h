#pragma once

#include "tests/app/support/DesktopServices.h"
#include "shell/ShellDelegate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <QCoroTask>

namespace vt::test {

// Receives what QDesktopServices opens (QDesktopServices::setUrlHandler(scheme, this, "open")).
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// The delegate's side of the helpers, recorded.
class RecordingDelegate final : public ShellDelegate {
public:
    // Makes itself the shared delegate, so calls made through that one land in the fields below.
    RecordingDelegate() { ShellDelegate::setShared(this); }
    void showDriveSetup(bool respectSnooze) override { driveSetups << respectSnooze; }
    void showFilesSettings() override { ++filesSettings; }
    void openWebPath(const QString &path) override { webPaths << path; }
    void checkForUpdates() override { ++updateChecks; }

    // One entry for each call, holding the respectSnooze it was given.
    QList<bool> driveSetups;
    int filesSettings = 0;
    QStringList webPaths;
    int updateChecks = 0;
};

template<typename T>
bool finished(const QCoro::Task<T> &task)
{
    return task.isReady();
}

// A menu title as shown, without its mnemonic mark ("&Edit" reads "Edit").
inline QString shownTitle(const QString &title)
{
    QString shown = title;
    return shown.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

// The item titled `item` of the main menu's submenu `menu`, or null.
inline QAction *menuAction(QMenuBar *bar, const QString &menu, const QString &item)
{
    for (QAction *top : bar->actions()) {
        if (top->menu() && shownTitle(top->menu()->title()) == menu) {
            for (QAction *a : top->menu()->actions()) {
                if (a->text() == item)
                    return a;
            }
        }
    }
    return nullptr;
}

// The alerts on screen now.
inline QList<QMessageBox *> visibleAlerts()
{
    // Qt lists hidden top-level widgets too, so a closed alert that still exists is left out by
    // isVisible.
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

inline QStringList buttonTexts(QMessageBox *box)
{
    QStringList texts;
    for (QAbstractButton *b : box->buttons())
        texts << b->text();
    return texts;
}

// Ends `box` with the button titled `text`; false when it has none.
inline bool clickButton(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons()) {
        if (b->text() == text) {
            // The click can end the box and take its buttons with it, so the loop leaves at once.
            b->click();
            return true;
        }
    }
    return false;
}

// Keeps order and repeats, so count() on the result tells how often a notice came.
inline QStringList summaries(const QList<DesktopServices::Notification> &notes)
{
    QStringList s;
    for (const auto &n : notes)
        s << n.summary;
    return s;
}

} // namespace vt::test

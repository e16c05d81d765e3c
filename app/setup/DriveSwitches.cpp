/*
 * Shows one window of check boxes, one for each drive the daemon reports, and sends each click
 * back to it. Showing the page, a DomainsChanged signal and the end of a switch request all lead
 * to reload(), which asks for the list and rebuilds the rows from the answer. The rows hold no
 * state of their own, so what the page shows comes from the last accepted read. Answers arrive
 * later through callbacks, which check that the page still exists before touching it.
 */
#include "setup/DriveSwitches.h"

#include "fileprovider/DBusDomainService.h"
#include "fileprovider/DBusNames.h"
#include "drive/DriveModel.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vt {

namespace {
// The QPointer turns null by itself when the page is destroyed, so shared() then returns null and
// showShared() makes a new page instead of using a dangling one.
QPointer<DriveSwitches> &sharedPage()
{
    static QPointer<DriveSwitches> page;
    return page;
}
} // namespace

DriveSwitches::DriveSwitches(QDBusConnection connection, QWidget *parent)
    : QWidget(parent, Qt::Window), m_service(fp::DBusDomainService::create(connection))
{
    setObjectName(QStringLiteral("driveSwitches"));
    // Closing the window only hides it, so showShared() brings back the same page and reload()
    // still runs while it is hidden.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(tr("File Providers"));
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(tr("Switch each Vantrel Tavisk drive on or off."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto *box = new QGroupBox(tr("File Providers"), this);
    m_rows = new QVBoxLayout(box);
    layout->addWidget(box);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("switchesMessage"));
    m_message->setWordWrap(true);
    layout->addWidget(m_message);
    layout->addStretch();
    resize(360, 220);
    // The signal is bound by name through SLOT(), so reload() has to stay a slot with this exact
    // spelling; a rename would still compile but fail to connect.
    connection.connect(QString::fromLatin1(fp::dbus::serviceName), QString::fromLatin1(fp::dbus::objectPath),
                       QString::fromLatin1(fp::dbus::interfaceName), QStringLiteral("DomainsChanged"), this,
                       SLOT(reload()));
}

DriveSwitches::~DriveSwitches() = default;

DriveSwitches *DriveSwitches::shared() { return sharedPage(); }

DriveSwitches *DriveSwitches::showShared()
{
    QPointer<DriveSwitches> &page = sharedPage();
    if (!page)
        page = new DriveSwitches;
    page->show();
    page->raise();
    page->activateWindow();
    return page;
}

QList<QCheckBox *> DriveSwitches::switches() const
{
    QList<QCheckBox *> found;
    for (int i = 0; i < m_rows->count(); ++i)
        if (QLayout *row = m_rows->itemAt(i)->layout())
            for (int j = 0; j < row->count(); ++j)
                if (auto *box = qobject_cast<QCheckBox *>(row->itemAt(j)->widget()))
                    found << box;
    return found;
}

void DriveSwitches::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    reload();
}

void DriveSwitches::reload()
{
    // Only the latest read is shown: answers may come back out of order.
    const quint64 reading = ++m_reading;
    m_service->getDomains([self = QPointer(this), reading](QList<fp::Domain> domains, fp::OptionalError error) {
        if (!self || reading != self->m_reading)
            return;
        // takeAt() hands over ownership of each item, and a layout does not own its widgets, so
        // label and check box are deleted by hand. The stretch cell has no widget, and deleting
        // null does nothing.
        while (QLayoutItem *item = self->m_rows->takeAt(0)) {
            if (QLayout *row = item->layout()) {
                while (QLayoutItem *cell = row->takeAt(0)) {
                    delete cell->widget();
                    delete cell;
                }
            }
            delete item;
        }
        if (error)
            self->m_message->setText(tr("The drives could not be read: %1").arg(QString::fromUtf8(error->what())));
        else
            self->m_message->setText(domains.isEmpty() ? tr("No drives yet.") : QString());
        for (const fp::Domain &d : domains) {
            auto *row = new QHBoxLayout;
            auto *name = new QLabel(d.displayName(), self);
            auto *box = new QCheckBox(self);
            box->setObjectName(QStringLiteral("driveSwitch"));
            box->setProperty("domain", d.identifier());
            box->setChecked(d.userEnabled());
            box->setAccessibleName(tr("%1 on").arg(d.displayName()));
            const QString id = d.identifier();
            // clicked fires only for the user's action, not for setChecked(), so filling in the
            // rows sends no request back to the daemon.
            connect(box, &QCheckBox::clicked, self, [self, id, box](bool on) {
                if (self)
                    self->switchDrive(id, on, box);
            });
            row->addWidget(name);
            row->addStretch();
            row->addWidget(box);
            self->m_rows->addLayout(row);
        }
    });
}

void DriveSwitches::switchDrive(const QString &identifier, bool enabled, QCheckBox *box)
{
    // Stays disabled until the answer comes, so a second click cannot overlap the first; the
    // rebuilt row then brings an enabled box.
    box->setEnabled(false);
    m_service->setUserEnabled(identifier, enabled, [self = QPointer(this)](fp::OptionalError error) {
        if (!self)
            return;
        if (error)
            self->m_message->setText(tr("The switch did not take: %1").arg(QString::fromUtf8(error->what())));
        // The daemon's answer is the truth, whichever way it went.
        self->reload();
    });
}

void installDriveSwitchesPage()
{
    setLoginItemsSettingsOpener([] { DriveSwitches::showShared(); });
}

} // namespace vt

#include "fileproviderd/CloudAccounts.h"

#include <QAbstractEventDispatcher>
#include <QPointer>

#include <map>

// GLib names a struct member `signals`, Qt a keyword.
#pragma push_macro("signals")
#undef signals
#include <cloudproviders.h>
#pragma pop_macro("signals")

namespace vt::fpd {

namespace {

CloudProvidersAccountStatus statusFor(CloudAccounts::Status status)
{
    switch (status) {
    case CloudAccounts::Status::idle: return CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE;
    case CloudAccounts::Status::syncing: return CLOUD_PROVIDERS_ACCOUNT_STATUS_SYNCING;
    case CloudAccounts::Status::error: return CLOUD_PROVIDERS_ACCOUNT_STATUS_ERROR;
    }
    return CLOUD_PROVIDERS_ACCOUNT_STATUS_INVALID;
}

} // namespace

struct CloudAccounts::Private {
    QPointer<CloudAccounts> owner;
    GCancellable *cancellable = nullptr;
    GDBusConnection *bus = nullptr;
    CloudProvidersProviderExporter *provider = nullptr;
    guint ownerId = 0;
    bool unavailable = false;
    quint64 serial = 0;

    struct Entry {
        Account wanted;
        std::optional<Account> shown;
        CloudProvidersAccountExporter *exporter = nullptr;
    };
    std::map<QString, Entry> entries;
    // Removed accounts stay referenced: this library's removal leaves them in the provider's
    // own list, which drops them only when the provider goes.
    QList<CloudProvidersAccountExporter *> retired;

    void fail(const QString &why)
    {
        if (std::exchange(unavailable, true))
            return;
        qWarning("fileproviderd: the drives are not listed as cloud accounts: %s", qPrintable(why));
        if (owner)
            emit owner->unavailable(why);
    }

    void show(const QString &key, Entry &e)
    {
        if (!provider)
            return;
        if (!e.exporter) {
            // An object path element of its own per showing: a name may come back while the
            // removed account is still held.
            QByteArray element = "drive_" + key.toUtf8().toHex() + '_' + QByteArray::number(++serial);
            e.exporter = cloud_providers_account_exporter_new(provider, element.constData());
            GIcon *icon = g_themed_icon_new(iconName);
            cloud_providers_account_exporter_set_icon(e.exporter, icon);
            g_object_unref(icon);
            e.shown.reset();
        }
        const Account &a = e.wanted;
        const bool first = !e.shown;
        if (first || e.shown->name != a.name)
            cloud_providers_account_exporter_set_name(e.exporter, a.name.toUtf8().constData());
        if (first || e.shown->path != a.path)
            cloud_providers_account_exporter_set_path(e.exporter, a.path.toUtf8().constData());
        if (first || e.shown->status != a.status)
            cloud_providers_account_exporter_set_status(e.exporter, statusFor(a.status));
        if (first || e.shown->statusDetails != a.statusDetails)
            cloud_providers_account_exporter_set_status_details(e.exporter, a.statusDetails.toUtf8().constData());
        e.shown = a;
    }

    void hide(Entry &e)
    {
        if (!e.exporter)
            return;
        cloud_providers_provider_exporter_remove_account(provider, e.exporter);
        retired.append(std::exchange(e.exporter, nullptr));
    }

    static void busReady(GObject *, GAsyncResult *result, gpointer data)
    {
        std::unique_ptr<std::weak_ptr<Private>> link(static_cast<std::weak_ptr<Private> *>(data));
        GError *error = nullptr;
        GDBusConnection *bus = g_bus_get_finish(result, &error);
        const auto self = link->lock();
        if (!bus) {
            const QString why = QString::fromUtf8(error->message);
            g_error_free(error);
            if (self)
                self->fail(why);
            return;
        }
        if (!self) {
            g_object_unref(bus);
            return;
        }
        self->bus = bus;
        // A bus that goes away ends the daemon's work by its own rules, not GLib's.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        self->provider = cloud_providers_provider_exporter_new(bus, busName, objectPath);
        cloud_providers_provider_exporter_set_name(self->provider, "Vantrel Tavisk");
        for (auto &[key, e] : self->entries)
            self->show(key, e);
        self->ownerId = g_bus_own_name_on_connection(bus, busName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                                     &Private::nameLost, new std::weak_ptr<Private>(self),
                                                     [](gpointer link) { delete static_cast<std::weak_ptr<Private> *>(link); });
    }

    static void nameLost(GDBusConnection *connection, const gchar *name, gpointer data)
    {
        const auto self = static_cast<std::weak_ptr<Private> *>(data)->lock();
        if (self)
            self->fail(connection ? QStringLiteral("the name %1 is taken").arg(QString::fromUtf8(name))
                              : QStringLiteral("the session bus went away"));
    }
};

CloudAccounts::CloudAccounts(QObject *parent) : QObject(parent), d(std::make_shared<Private>())
{
    d->owner = this;
}

CloudAccounts::~CloudAccounts()
{
    // A closed bus has released the name already (and GLib warns when asked again).
    if (d->ownerId && !g_dbus_connection_is_closed(d->bus))
        g_bus_unown_name(d->ownerId);
    if (d->cancellable) {
        g_cancellable_cancel(d->cancellable);
        g_object_unref(d->cancellable);
    }
    for (auto &[key, e] : d->entries)
        d->hide(e);
    // The provider and its accounts hold each other (and the library frees an account that
    // it still lists): they stay until the process ends.
}

void CloudAccounts::start()
{
    if (d->cancellable || d->unavailable)
        return;
    // GDBus serves objects from the GLib main context of the thread that exported them, which
    // Qt's loop runs only with its GLib event dispatcher.
    const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) {
        const QString why = QStringLiteral("the event loop does not run GLib's main context");
        QMetaObject::invokeMethod(this, [weak = std::weak_ptr<Private>(d), why] {
            if (auto self = weak.lock())
                self->fail(why);
        }, Qt::QueuedConnection);
        return;
    }
    d->cancellable = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SESSION, d->cancellable, &Private::busReady, new std::weak_ptr<Private>(d));
}

bool CloudAccounts::isUnavailable() const { return d->unavailable; }

void CloudAccounts::set(const QString &key, const Account &account)
{
    auto &e = d->entries[key];
    e.wanted = account;
    if (e.shown && *e.shown == account)
        return;
    d->show(key, e);
}

void CloudAccounts::remove(const QString &key)
{
    auto it = d->entries.find(key);
    if (it == d->entries.end())
        return;
    d->hide(it->second);
    d->entries.erase(it);
}

} // namespace vt::fpd

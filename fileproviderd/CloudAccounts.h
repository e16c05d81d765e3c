#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace vt::fpd {

// The drives as org.freedesktop.CloudProviders accounts on the session bus, the way file
// managers' sidebars list cloud drives (libcloudproviders). Served from the GLib main context
// that Qt's event loop runs on this thread: no thread of its own.
class CloudAccounts : public QObject {
    Q_OBJECT
public:
    // The provider's bus name and object path, as its key file names them.
    static constexpr const char *busName = "com.vantrel.tavisk.CloudProviders";
    static constexpr const char *objectPath = "/com/vantrel/tavisk/CloudProviders";
    static constexpr const char *iconName = "folder-remote";

    enum class Status { idle, syncing, error };
    struct Account {
        QString name;
        QString path;
        Status status = Status::idle;
        QString statusDetails;
        bool operator==(const Account &) const = default;
    };

    explicit CloudAccounts(QObject *parent = nullptr);
    ~CloudAccounts() override;

    // Connects to the session bus and claims the name; emits unavailable() when it cannot.
    void start();
    bool isUnavailable() const;

    // Shows or updates the account under `key`; accounts set before the bus is ready are
    // exported once it is.
    void set(const QString &key, const Account &account);
    void remove(const QString &key);

signals:
    // The sidebars cannot be reached this way (no bus, the name taken, no GLib loop).
    void unavailable(const QString &why);

private:
    struct Private;
    std::shared_ptr<Private> d;
};

} // namespace vt::fpd

#pragma once

#include "async/Cancellation.h"
#include "drive/DriveModel.h"
#include "shell/QuickHost.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <memory>

namespace vt {

// What the "Files" settings view reads and calls: the shared drive model's state, shaped for
// the view, and its operations, each started as a task of its own. The view keeps only the
// two fields of its sign-in form.
class FilesSettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(bool canSignOut READ canSignOut NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(bool driveOn READ driveOn NOTIFY changed)
    Q_PROPERTY(bool turnedOffInSystem READ turnedOffInSystem NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool hasOrgsError READ hasOrgsError NOTIFY changed)
    Q_PROPERTY(QString orgsError READ orgsError NOTIFY changed)
    Q_PROPERTY(QVariantList organizations READ organizations NOTIFY rowsChanged)
    Q_PROPERTY(QString result READ result NOTIFY changed)
    Q_PROPERTY(QVariantList keptFolders READ keptFolders NOTIFY keptFoldersChanged)
    Q_PROPERTY(bool removalPending READ removalPending NOTIFY removalChanged)
    Q_PROPERTY(QString removalTitle READ removalTitle NOTIFY removalChanged)
public:
    explicit FilesSettingsModel(DriveModel &model, QObject *parent = nullptr);

    bool signedIn() const;
    QString email() const;
    // A session taken over from the web page is ended there, not here.
    bool canSignOut() const;
    QString statusLine() const;
    bool driveOn() const;
    bool turnedOffInSystem() const;
    bool busy() const;
    bool hasOrgsError() const;
    QString orgsError() const;
    // One {id, name, on, unavailable, offInSystem} per organization, in the model's order.
    QVariantList organizations() const;
    QString result() const;
    // One {url, path} per kept folder, in order.
    QVariantList keptFolders() const;
    bool removalPending() const;
    QString removalTitle() const;

    // "3 files are still uploading from Acme"; without an organization, a whole sign-out.
    static QString removalTitle(const DriveModel::PendingRemoval &removal);

    Q_INVOKABLE void signIn(const QString &email, const QString &password);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void setOrganization(const QString &id, const QString &name, bool enabled);
    Q_INVOKABLE void cancelRemoval();
    Q_INVOKABLE void confirmRemoval();
    Q_INVOKABLE void showInFinder(const QUrl &folder);
    Q_INVOKABLE void dismissFolder(const QUrl &folder);
    Q_INVOKABLE void showMeHow();

    // The view came on screen: the organization list is refreshed, until it goes away.
    void appeared();
    void disappeared();

signals:
    void changed();
    void rowsChanged();
    void keptFoldersChanged();
    void removalChanged();
    // A sign-in started from the form ended, whether it worked or not.
    void signInEnded();

private:
    DriveModel &m_model;
    std::unique_ptr<CancellationSource> m_onScreen;
};

// The view in the "Files" window, sized to its content (at least 420 by 380).
class FilesSettingsView : public QuickHost {
    Q_OBJECT
public:
    explicit FilesSettingsView(DriveModel &model, QWidget *parent = nullptr);

    FilesSettingsModel *view() const { return m_view; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void fitToContent() override;

    FilesSettingsModel *m_view;
};

} // namespace vt

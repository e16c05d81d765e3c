#pragma once

#include "web/WebSessionPage.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

namespace vt {

class DriveModel;
class SessionStore;

// One reconciliation of the page's session with the stored one: adopts the page's session,
// pushes a newer stored one into the page, and answers whether the page refreshes its own
// tokens for this run. Main thread; runs may overlap.
QCoro::Task<bool> syncWithWebPage(WebSessionPage &page, DriveModel &model, SessionStore &store);

// syncWithWebPage(), then the store's refresh: a session refreshed natively (here or in the
// extension) reaches the drive model and the page. Never fails.
QCoro::Task<void> syncSession(WebSessionPage &page, DriveModel &model, SessionStore &store);

// Forwards to `page` while `owner` lives; after that the page reads as unavailable and
// offline and takes no pushes, so a run that outlives the web window ends quietly.
class GuardedWebSessionPage final : public WebSessionPage {
public:
    GuardedWebSessionPage(WebSessionPage *page, QObject *owner) : m_page(page), m_owner(owner) {}
    QCoro::Task<WebSessionRead> readWebSession() override;
    QCoro::Task<void> pushSession(StoredSession session, QString previousRefreshToken) override;
    QCoro::Task<bool> isWebOnline() override;

private:
    WebSessionPage *m_page;
    QPointer<QObject> m_owner;
};

} // namespace vt

/*
 * Keeps the web page's session and the stored one in step and settles which side refreshes the
 * tokens. syncSession() runs syncWithWebPage() first, records its answer in the store, then asks
 * the store for a valid session and passes a changed one to the drive model and the page.
 * GuardedWebSessionPage wraps a page so that calls begun after its owner is gone return defaults.
 */
#include "web/SessionSync.h"

#include "async/Clock.h"
#include "drive/DriveModel.h"
#include "session/SessionStore.h"

namespace vt {

namespace {

// A page session with this little left is refreshed natively, whoever is online.
constexpr qint64 kPageRefreshMarginMs = 60000;

} // namespace

// Every awaited task is made in its own statement first (GCC 12 destroys temporaries of a
// co_await full-expression twice).

QCoro::Task<bool> syncWithWebPage(WebSessionPage &page, DriveModel &model, SessionStore &store)
{
    auto reading = page.readWebSession();
    const WebSessionRead read = co_await reading;
    // Only a definite sign-out is passed to the model as an empty session. A page that could not
    // be read falls to the next check and changes nothing.
    if (read.kind == WebSessionRead::signedOut) {
        auto dropping = model.adoptWebSession(std::nullopt);
        co_await dropping;
        co_return false;
    }
    if (read.kind != WebSessionRead::found || !read.session)
        co_return false;
    const StoredSession &pageSession = *read.session;
    switch (store.compareWithStored(pageSession)) {
    case SessionComparison::adopt: {
        auto adopting = model.adoptWebSession(pageSession);
        co_await adopting;
        break;
    }
    case SessionComparison::storedNewer: {
        if (const auto stored = store.loadSession()) {
            // The refresh token just read from the page goes along to name the session that this
            // push replaces.
            auto pushing = page.pushSession(*stored, pageSession.refreshToken);
            co_await pushing;
        }
        co_return false;
    }
    case SessionComparison::same:
        break;
    }
    // With 45 seconds left the answer is false even if the page is online; with 61 seconds left
    // the page's online state decides. A session already expired gives a negative difference and
    // ends here too.
    if (Clock::shared().now().msecsTo(pageSession.expiresAt) <= kPageRefreshMarginMs)
        co_return false;
    auto asking = page.isWebOnline();
    const bool online = co_await asking;
    co_return online;
}

QCoro::Task<void> syncSession(WebSessionPage &page, DriveModel &model, SessionStore &store)
{
    bool pageOwnsRefresh = false;
    try {
        auto syncing = syncWithWebPage(page, model, store);
        pageOwnsRefresh = co_await syncing;
    } catch (...) {
        // The native side refreshes for this run.
    }
    // Written on every run, including one that failed above, so that a true from an earlier run
    // does not linger. It comes before validSession(), so that call already finds this run's
    // answer.
    store.setWebOwnsRefresh(pageOwnsRefresh);
    // Read only now because the reconciliation may have replaced the stored session. The copy also
    // shows below whether validSession() brought a new one.
    const auto loaded = store.loadSession();
    if (!loaded)
        co_return;
    std::optional<StoredSession> valid;
    try {
        auto validating = store.validSession();
        valid = co_await validating;
    } catch (const AuthError &e) {
        // Other authentication errors end the run without touching the model, so the sign-in is
        // not marked expired for them.
        if (e.kind() == AuthError::Kind::notSignedIn)
            model.markSignInExpired();
        co_return;
    } catch (...) {
        // A refusal that may pass or no network: the next run tries again.
        co_return;
    }
    // The same refresh token means that nothing was refreshed, so neither the model nor the page
    // has anything to learn.
    if (valid->refreshToken == loaded->refreshToken)
        co_return;
    model.sessionRefreshed(*valid);
    auto pushing = page.pushSession(*valid, loaded->refreshToken);
    co_await pushing;
}

QCoro::Task<WebSessionRead> GuardedWebSessionPage::readWebSession()
{
    // m_page is a bare pointer and cannot tell whether the page still exists; m_owner becomes null
    // when the owner is destroyed, so it is asked first. This relies on the page living at least
    // as long as its owner.
    if (!m_owner)
        co_return WebSessionRead{};
    auto reading = m_page->readWebSession();
    WebSessionRead read = co_await reading;
    co_return read;
}

QCoro::Task<void> GuardedWebSessionPage::pushSession(StoredSession session, QString previousRefreshToken)
{
    if (!m_owner)
        co_return;
    auto pushing = m_page->pushSession(std::move(session), std::move(previousRefreshToken));
    co_await pushing;
}

QCoro::Task<bool> GuardedWebSessionPage::isWebOnline()
{
    if (!m_owner)
        co_return false;
    auto asking = m_page->isWebOnline();
    const bool online = co_await asking;
    co_return online;
}

} // namespace vt

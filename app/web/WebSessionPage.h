#pragma once

#include "session/SessionStore.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace vt {

// What reading the page's stored session gave.
struct WebSessionRead {
    enum Kind { found, signedOut, unavailable };
    Kind kind = unavailable;
    std::optional<StoredSession> session; // set exactly when found (source "web")
};

// The web page as the session sync sees it; the web window is the real one, tests give fakes.
// Main thread.
class WebSessionPage {
public:
    virtual ~WebSessionPage() = default;
    virtual QCoro::Task<WebSessionRead> readWebSession() = 0;
    // Rewrites the page's entries that still hold `previousRefreshToken`, then reloads the page
    // (or owes the reload until the window is focused again while the user types).
    virtual QCoro::Task<void> pushSession(StoredSession session, QString previousRefreshToken) = 0;
    virtual QCoro::Task<bool> isWebOnline() = 0;
};

} // namespace vt

#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace vt {

// The one error a cancelled operation ends with; never a SyncAPIError.
class CancelledError : public std::exception {
public:
    const char *what() const noexcept override { return "operation cancelled"; }
};

namespace detail { struct CancelState; }

// Unregisters its callback when destroyed. Move-only.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::shared_ptr<detail::CancelState> state, quint64 id);
    CancellationRegistration(CancellationRegistration &&other) noexcept;
    CancellationRegistration &operator=(CancellationRegistration &&other) noexcept;
    CancellationRegistration(const CancellationRegistration &) = delete;
    CancellationRegistration &operator=(const CancellationRegistration &) = delete;
    ~CancellationRegistration();
    void reset();

private:
    std::weak_ptr<detail::CancelState> m_state;
    quint64 m_id = 0;
};

// Thread-safe view of a cancellation source. A default token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;
    bool isCancelled() const;
    bool canBeCancelled() const { return bool(m_state); }
    void throwIfCancelled() const;
    // Runs `callback` once when cancelled, on the cancelling thread; at once when already
    // cancelled. Dropping the registration before that drops the callback.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancelState> s) : m_state(std::move(s)) {}
    std::shared_ptr<detail::CancelState> m_state;
};

class CancellationSource {
public:
    CancellationSource();
    // A child source: cancelled with its parent, or on its own.
    explicit CancellationSource(const CancellationToken &parent);
    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel() const;
    bool isCancelled() const;

private:
    std::shared_ptr<detail::CancelState> m_state;
    std::shared_ptr<CancellationRegistration> m_parentLink;
};

} // namespace vt

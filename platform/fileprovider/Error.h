#pragma once

#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace vt::fp {

inline constexpr const char *fileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char *cocoaErrorDomain = "NSCocoaErrorDomain";

// User-info keys.
inline constexpr const char *localizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char *localizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";

enum class ErrorCode : int {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    cannotSynchronize = -2005,
    excludedFromSync = -2010,
    // What the manager answers for a domain it does not know.
    domainNotFound = -2013,
};

enum class CocoaErrorCode : int {
    featureUnsupported = 3328,
};

// An error as the system sees it: a domain, a code and user info; or a foreign error (a file
// system, cancellation, decoding or transport failure) carried unchanged so that whoever
// receives it can still catch the original. Throwable, so extension tasks can throw it.
class Error : public std::exception {
public:
    Error(QString domain, int code, QVariantMap userInfo = {});
    explicit Error(ErrorCode code, QVariantMap userInfo = {});
    explicit Error(CocoaErrorCode code, QVariantMap userInfo = {});

    // An fp::Error inside `error` comes back as itself; anything else is wrapped unchanged.
    static Error from(std::exception_ptr error);
    static Error foreign(std::exception_ptr error);

    bool isForeign() const { return bool(m_foreign); }
    // The wrapped original; null for errors of a domain.
    std::exception_ptr foreignError() const { return m_foreign; }
    void rethrowForeign() const;

    // Foreign errors have an empty domain and code 0.
    const QString &domain() const { return m_domain; }
    int code() const { return m_code; }
    const QVariantMap &userInfo() const { return m_userInfo; }

    bool is(ErrorCode code) const;
    bool is(CocoaErrorCode code) const;

    QString localizedDescription() const;
    QString localizedRecoverySuggestion() const;

    // The server's answer behind the error (HTTP status and error code), for whoever must tell
    // failures of one code apart, such as a refused write from an outage. Kept apart from the
    // user info, which stays exactly what the error was made with.
    Error &withUnderlying(int httpStatus, QString code);
    // 0 and empty when the error carries none.
    int underlyingStatus() const { return m_underlyingStatus; }
    const QString &underlyingCode() const { return m_underlyingCode; }
    bool hasUnderlying() const { return m_underlyingStatus != 0; }

    const char *what() const noexcept override;

private:
    QString m_domain;
    int m_code = 0;
    QVariantMap m_userInfo;
    int m_underlyingStatus = 0;
    QString m_underlyingCode;
    std::exception_ptr m_foreign;
    QByteArray m_what;
};

using OptionalError = std::optional<Error>;

} // namespace vt::fp

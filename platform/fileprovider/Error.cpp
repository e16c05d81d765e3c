/*
 * Builds errors of two forms, a domain with a code or a wrapped exception, and turns caught
 * exceptions into either. The enum constructors delegate to the one taking a domain string, which
 * fixes the text what() returns. from() hands whatever is not already an Error to foreign(), and
 * both is() overloads refuse wrapped errors whatever code is asked for.
 */
#include "fileprovider/Error.h"

namespace vt::fp {

Error::Error(QString domain, int code, QVariantMap userInfo)
    : m_domain(std::move(domain)), m_code(code), m_userInfo(std::move(userInfo))
{
    m_what = (m_domain + QLatin1Char(' ') + QString::number(m_code)).toUtf8();
}

Error::Error(ErrorCode code, QVariantMap userInfo)
    : Error(QString::fromLatin1(fileProviderErrorDomain), int(code), std::move(userInfo))
{
}

Error::Error(CocoaErrorCode code, QVariantMap userInfo)
    : Error(QString::fromLatin1(cocoaErrorDomain), int(code), std::move(userInfo))
{
}

Error Error::from(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        return e;
    } catch (...) {
        return foreign(std::current_exception());
    }
}

Error Error::foreign(std::exception_ptr error)
{
    Error e(QString(), 0);
    e.m_foreign = error;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &inner) {
        e.m_what = inner.what();
    } catch (...) {
        e.m_what = "unknown error";
    }
    return e;
}

void Error::rethrowForeign() const
{
    if (m_foreign)
        std::rethrow_exception(m_foreign);
}

bool Error::is(ErrorCode code) const
{
    return !m_foreign && m_code == int(code) && m_domain == QLatin1String(fileProviderErrorDomain);
}

bool Error::is(CocoaErrorCode code) const
{
    return !m_foreign && m_code == int(code) && m_domain == QLatin1String(cocoaErrorDomain);
}

QString Error::localizedDescription() const
{
    const QVariant text = m_userInfo.value(QLatin1String(localizedDescriptionKey));
    // Validity, not emptiness, decides: a description stored as an empty text is returned empty.
    // Without the key the fallback reads like "NSFileProviderErrorDomain -1005".
    if (text.isValid())
        return text.toString();
    return QString::fromUtf8(m_what);
}

QString Error::localizedRecoverySuggestion() const
{
    return m_userInfo.value(QLatin1String(localizedRecoverySuggestionErrorKey)).toString();
}

Error &Error::withUnderlying(int httpStatus, QString code)
{
    // A status of 0 counts as no answer: hasUnderlying() stays false even when a code is given.
    m_underlyingStatus = httpStatus;
    m_underlyingCode = std::move(code);
    return *this;
}

const char *Error::what() const noexcept { return m_what.constData(); }

} // namespace vt::fp

#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace vt::devbackend {

// HS256 tokens.
QByteArray signJwt(const QJsonObject &claims, const QByteArray &secret);
// The claims when the signature holds and "exp" lies after nowSeconds - leewaySeconds;
// *expired tells a well-signed token past its time from any other failure.
std::optional<QJsonObject> verifyJwt(const QByteArray &token, const QByteArray &secret, qint64 nowSeconds,
                                     qint64 leewaySeconds, bool *expired = nullptr);

QByteArray hmacSha256(const QByteArray &key, const QByteArray &data);
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
QByteArray sha256Hex(const QByteArray &data);
QByteArray randomToken(int bytes); // URL-safe base64, no padding

} // namespace vt::devbackend

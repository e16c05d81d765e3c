/*
 * Signs and verifies HS256 tokens and supplies the hashing, comparison and random-token helpers
 * around them. signJwt and verifyJwt both run hmacSha256 over the encoded header and body joined
 * by a dot, so a change to the encoding has to reach both.
 */
#include "devbackend/Jwt.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vt::devbackend {

namespace {
constexpr auto b64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &data)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // The size test must come first, since CRYPTO_memcmp reads a.size() bytes from both buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), bytes);
    return raw.toBase64(b64);
}

QByteArray signJwt(const QJsonObject &claims, const QByteArray &secret)
{
    const QByteArray header = QByteArrayLiteral("{\"alg\":\"HS256\",\"typ\":\"JWT\"}").toBase64(b64);
    const QByteArray body = QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(b64);
    const QByteArray input = header + '.' + body;
    return input + '.' + hmacSha256(secret, input).toBase64(b64);
}

std::optional<QJsonObject> verifyJwt(const QByteArray &token, const QByteArray &secret, qint64 nowSeconds,
                                     qint64 leewaySeconds, bool *expired)
{
    // Cleared up front so that a flag reused by the caller cannot keep an earlier result.
    if (expired)
        *expired = false;
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return std::nullopt;
    // The signature is checked over the text as received, before any JSON is parsed, so later
    // steps read only content signed with this secret.
    const QByteArray expected = hmacSha256(secret, parts[0] + '.' + parts[1]).toBase64(b64);
    if (!constantTimeEquals(expected, parts[2]))
        return std::nullopt;
    const QJsonDocument header = QJsonDocument::fromJson(QByteArray::fromBase64(parts[0], b64));
    if (header.object().value(QLatin1String("alg")).toString() != QLatin1String("HS256"))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], b64));
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue exp = doc.object().value(QLatin1String("exp"));
    if (!exp.isDouble())
        return std::nullopt;
    // With exp 1000 and a leeway of 30, second 1029 still passes and 1030 is expired.
    if (qint64(exp.toDouble()) + leewaySeconds <= nowSeconds) {
        if (expired)
            *expired = true;
        return std::nullopt;
    }
    return doc.object();
}

} // namespace vt::devbackend

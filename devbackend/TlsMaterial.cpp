/*
 * Keeps a local certificate authority and a localhost server certificate as PEM files in one
 * directory and reuses them from start to start. loadOrCreate reads the stored pairs, has makeCert
 * replace what is missing, unreadable or near its end, writes the new files and hands the result
 * over as Qt objects. The authority is settled first, because it signs the server certificate and
 * a new authority forces a new server certificate. Stored material that does not parse counts as
 * missing, not as an error.
 */
#include "devbackend/TlsMaterial.h"

#include "async/AtomicFile.h"
#include "async/Clock.h"

#include <QDir>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vt::devbackend {

namespace {

// One deleter with an overload per OpenSSL type, so each unique_ptr below picks the matching free
// function.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer belongs to the BIO's own buffer, so the bytes are copied before the caller frees
    // the BIO.
    return QByteArray(data, int(n));
}

QByteArray keyPem(EVP_PKEY *key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the PEM is unencrypted and relies on the file mode set
    // in loadOrCreate.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioBytes(bio.get());
}

QByteArray certPem(X509 *cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bioBytes(bio.get());
}

Key readKey(const QByteArray &pem)
{
    // The BIO reads pem in place, so pem must outlive it. Empty or malformed input gives a null
    // key.
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert readCert(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool addExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // ctx supplies the subject's key for "hash" and the issuer for "keyid". X509_add_ext stores a
    // copy, so ext still frees its own.
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// With a null issuer and issuerKey the certificate is self-signed with key. Returns null when an
// extension or the signature fails.
Cert makeCert(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, qint64 days,
              bool isCa)
{
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the DER integer fits in 16 bytes without a leading zero byte: 0xff
    // becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    const qint64 now = Clock::shared().now().toSecsSinceEpoch();
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(now - 3600));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(now + days * 86400));
    // Must come before the extensions, since "hash" is computed from this public key.
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("vantrel-devbackend"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                               -1, 0);
    // A self-signed certificate is its own signer, so its subject has to be filled in before it is
    // copied as the issuer name.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (isCa) {
        // pathlen:0 lets this authority sign end certificates but no further authorities.
        ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        ok = ok && addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        ok = ok && addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
        // Taken from the issuer's subject key identifier, which is why the CA branch adds one.
        ok = ok && addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers everything set above.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

bool endsSoon(X509 *cert)
{
    time_t limit = time_t(Clock::shared().now().toSecsSinceEpoch() + 30 * 86400);
    // X509_cmp_time returns 0 for a time it cannot read, so such a certificate also counts as
    // ending soon.
    return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

bool TlsMaterial::loadOrCreate(const QString &dir, TlsMaterial *out, QString *error)
{
    auto fail = [&](const QString &m) {
        if (error)
            *error = m;
        return false;
    };
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("cannot make %1").arg(dir));
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString caCert = dir + QStringLiteral("/ca.pem"), caKey = dir + QStringLiteral("/ca-key.pem");
    const QString srvCert = dir + QStringLiteral("/server.pem"), srvKey = dir + QStringLiteral("/server-key.pem");

    Key ca = readKey(readAll(caKey));
    Cert caX = readCert(readAll(caCert));
    bool newCa = false;
    if (!ca || !caX || endsSoon(caX.get())) {
        ca.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!ca)
            return fail(QStringLiteral("key generation failed"));
        caX = makeCert(ca.get(), "vantrel-devbackend local CA", nullptr, nullptr, 3650, true);
        if (!caX)
            return fail(QStringLiteral("CA certificate failed"));
        if (!writeFileAtomically(caKey, keyPem(ca.get()), 0600) || !writeFileAtomically(caCert, certPem(caX.get()), 0644))
            return fail(QStringLiteral("cannot write the CA into %1").arg(dir));
        newCa = true;
    }
    Key srv = readKey(readAll(srvKey));
    Cert srvX = readCert(readAll(srvCert));
    // X509_check_issued catches a server certificate left over from a different authority, even
    // when neither file is missing or old.
    if (newCa || !srv || !srvX || endsSoon(srvX.get()) || X509_check_issued(caX.get(), srvX.get()) != X509_V_OK) {
        srv.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!srv)
            return fail(QStringLiteral("key generation failed"));
        srvX = makeCert(srv.get(), "localhost", caX.get(), ca.get(), 397, false);
        if (!srvX)
            return fail(QStringLiteral("server certificate failed"));
        if (!writeFileAtomically(srvKey, keyPem(srv.get()), 0600) || !writeFileAtomically(srvCert, certPem(srvX.get()), 0644))
            return fail(QStringLiteral("cannot write the server certificate into %1").arg(dir));
    }
    {
        // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is copied and then
        // released with OPENSSL_free.
        unsigned char *der = nullptr;
        const int n = i2d_PUBKEY(X509_get0_pubkey(srvX.get()), &der);
        out->serverSpkiDer = n > 0 ? QByteArray(reinterpret_cast<const char *>(der), n) : QByteArray();
        OPENSSL_free(der);
    }
    out->caPath = caCert;
    out->caCertificate = QSslCertificate(certPem(caX.get()), QSsl::Pem);
    out->serverCertificate = QSslCertificate(certPem(srvX.get()), QSsl::Pem);
    out->serverKey = QSslKey(keyPem(srv.get()), QSsl::Ec, QSsl::Pem);
    if (out->serverKey.isNull() || out->serverCertificate.isNull())
        return fail(QStringLiteral("certificate material does not load"));
    return true;
}

} // namespace vt::devbackend

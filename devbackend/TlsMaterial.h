#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace vt::devbackend {

// The backend's own certificate authority and a server certificate for localhost,
// 127.0.0.1 and ::1, made on first start and kept in `dir` (keys owner-only).
struct TlsMaterial {
    QString caPath;
    QSslCertificate caCertificate;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    QByteArray serverSpkiDer; // the server key's SubjectPublicKeyInfo, for key pinning by clients

    // Loads what `dir` holds, renewing the server certificate when it is missing or ends
    // within 30 days, and the authority when it is missing.
    static bool loadOrCreate(const QString &dir, TlsMaterial *out, QString *error);
};

} // namespace vt::devbackend

#pragma once

#include "devbackend/DevBackend.h"
#include "tests/support/FakeClock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include <memory>

namespace vt::test {

struct Reply {
    int status = 0; // 0: no HTTP answer
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QJsonObject json() const;
    QJsonArray array() const;
    QString error() const { return json().value(QLatin1String("error")).toString(); }
    QByteArray header(const QByteArray &name) const;
};

// One backend in a temporary data folder on loopback port 0, and an HTTP client that trusts
// its certificate authority and nothing else.
class BackendHarness {
public:
    explicit BackendHarness(std::function<void(devbackend::BackendConfig &)> tweak = {});
    ~BackendHarness();

    bool start();
    bool restart(); // stop, then start again on the same data folder
    void stop();

    devbackend::DevBackend &backend() { return *m_backend; }
    devbackend::BackendConfig &config() { return m_config; }
    QString dataDir() const { return m_dir.path(); }
    QSslConfiguration tls() const { return m_tls; }
    QUrl api(const QString &path) const;
    QUrl web(const QString &path) const;
    QByteArray key() const { return m_config.publishableKey; }

    Reply request(const QByteArray &method, const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers = {},
                  const QByteArray &body = {});
    // POST auth/v1/token.
    Reply token(const QString &grant, const QJsonObject &body);
    // A password session for one of the seeded users; its "access_token".
    QByteArray signIn(const QString &email = QStringLiteral("demo@vantrel.test"));
    // A file-sync (or tier) call with the envelope headers.
    Reply sync(const QByteArray &token, const QString &action, const QString &org, QJsonObject params = {},
               const QByteArray &device = "DEVICE-A", bool tier = false, const QByteArray &appVersion = "1.0");
    QJsonObject control(const QString &op, QJsonObject params = {});

    QString orgId(const QString &name);
    // The live child of `parent` (empty: the top) with this name, from list_folder.
    QJsonObject child(const QByteArray &token, const QString &org, const QString &parent, const QString &name);

    static QString password() { return devbackend::BackendConfig::defaultDemoPassword(); }

private:
    QTemporaryDir m_dir;
    devbackend::BackendConfig m_config;
    std::unique_ptr<devbackend::DevBackend> m_backend;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    QSslConfiguration m_tls;
};

// A bare TLS connection to the API, for what an HTTP client hides: interim answers, the bytes
// after a HEAD answer.
class RawConnection {
public:
    explicit RawConnection(BackendHarness &h);
    bool connected();
    void send(const QByteArray &bytes) { m_socket.write(bytes); }
    // Waits until `done` holds for what arrived so far.
    bool waitFor(const std::function<bool(const QByteArray &)> &done, int ms = 20000);
    const QByteArray &received() const { return m_in; }
    // Where the whole answer starting at `from` ends (head and Content-Length body), or -1.
    static qsizetype answerEnd(const QByteArray &data, qsizetype from, bool withBody = true);

private:
    QSslSocket m_socket;
    QByteArray m_in;
};

} // namespace vt::test

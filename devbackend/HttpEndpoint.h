#pragma once

#include "async/Clock.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>

class QWebSocket;

namespace vt::devbackend {

struct HttpRequest {
    QByteArray method;
    QString path; // decoded, without the leading "/"
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::shared_ptr<QFile> bodyFile; // when set, the body: an open file, sent from disk in chunks
    bool drop = false;  // close the connection instead of answering
    int delayMs = 0;    // wait (on the clock) before answering or dropping
    // A file body stops after this many bytes: it waits there for releaseHeld(), or with
    // `cutAtHold` the connection closes there.
    qint64 holdAfter = -1;
    bool cutAtHold = false;

    static HttpResponse json(int status, const QJsonValue &value);
    static HttpResponse error(int status, const QString &code);
    static HttpResponse bytes(int status, const QByteArray &body, const QByteArray &contentType);
    static HttpResponse file(int status, std::shared_ptr<QFile> file, const QByteArray &contentType);
    HttpResponse &withHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append(qMakePair(name, value));
        return *this;
    }
    QByteArray headerValue(const QByteArray &name) const;
};

// HTTPS on loopback (127.0.0.1, and ::1 when the machine has it) with one handler for every
// request; websocket upgrades go to the optional websocket callback. Answers "Expect:
// 100-continue" as soon as the request head is in, and answers HEAD without a body.
class HttpEndpoint : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    using SocketHandler = std::function<void(std::unique_ptr<QWebSocket>)>;

    explicit HttpEndpoint(Handler handler, QObject *parent = nullptr);
    ~HttpEndpoint() override;

    void setWebSocketHandler(SocketHandler handler);
    // Every file body stopped at its `holdAfter` goes on.
    static void releaseHeld();
    bool listenLoopback(quint16 port, const QSslConfiguration &tls, QString *error);
    quint16 port() const { return m_port; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void send(QTcpSocket *socket, const HttpResponse &response, bool headOnly);
    bool listenOn(const QHostAddress &address, quint16 port, const QSslConfiguration &tls);

    Handler m_handler;
    SocketHandler m_socketHandler;
    quint16 m_port = 0;
    quint64 m_nextTimer = 0;
    std::map<quint64, std::unique_ptr<TimerHandle>> m_timers;
};

} // namespace vt::devbackend

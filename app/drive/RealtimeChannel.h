#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace vt {

// One message of a realtime connection.
struct ChannelMessage {
    bool binary = false;
    QByteArray data; // UTF-8 for text messages
};

// Messages of one connection, kept until the reader asks: the socket hands them over as
// signals that nobody may miss. The reader resumes on a later turn of its loop, never inside
// the socket's signal.
class MessageQueue {
public:
    MessageQueue();
    // More than `maxWaiting` unread messages end the queue: a reader that falls that far behind
    // cannot catch up, and memory stays bounded.
    static constexpr std::size_t maxWaiting = 1024;

    void push(ChannelMessage message);
    // No more messages: a waiting read ends with none.
    void finish();
    bool isFinished() const;

    // The next message; none once the queue is finished and empty. One reader at a time.
    QCoro::Task<std::optional<ChannelMessage>> next();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// One websocket connection: opened when made, sends queued until it is open.
class RealtimeChannel {
public:
    virtual ~RealtimeChannel() = default;
    // Ignored once the connection ended.
    virtual void send(const QString &text) = 0;
    // The next message; none when the connection ended (closed, failed or cancelled).
    virtual QCoro::Task<std::optional<ChannelMessage>> receive() = 0;
    // Closes with code 1001 (going away) and no reason; a waiting receive ends with none.
    virtual void cancel() = 0;
};

using ChannelFactory = std::function<std::shared_ptr<RealtimeChannel>(const QUrl &url)>;

// Qt WebSockets with the process's TLS defaults (the configured extra CA included).
class WebSocketChannel final : public RealtimeChannel {
public:
    explicit WebSocketChannel(const QUrl &url);
    ~WebSocketChannel() override;
    void send(const QString &text) override;
    QCoro::Task<std::optional<ChannelMessage>> receive() override;
    void cancel() override;

    // Larger messages end the connection.
    static constexpr quint64 maxMessageBytes = 1 << 20;

    static std::shared_ptr<RealtimeChannel> open(const QUrl &url);

private:
    QWebSocket *m_socket;
    std::unique_ptr<QObject> m_context; // our connections to the socket end with it
    MessageQueue m_queue;
    std::deque<QString> m_outbox;
    bool m_open = false;
    bool m_ended = false;
};

} // namespace vt

/*
 * Carries messages between a websocket's signals and a coroutine that reads them one at a time.
 * The socket's handlers push into a MessageQueue, and receive awaits its next message; outgoing
 * texts wait in an outbox until the connection is open. Copies of a queue share one State, so a
 * pending read does not depend on the channel staying alive. Closing, failing and cancelling all
 * finish the queue, which is what ends the reader.
 */
#include "drive/RealtimeChannel.h"

#include "net/HttpClient.h"
#include "session/SharedConfig.h"
#include "async/ThreadAnchor.h"

#include <QSslConfiguration>
#include <QWebSocket>

namespace vt {

struct MessageQueue::State {
    std::deque<ChannelMessage> messages;
    bool finished = false;
    std::coroutine_handle<> waiter;
    bool wakePosted = false;
    QObject *home = nullptr;
};

namespace {

// Posts at most one resume at a time, however many messages arrive before it runs. With no reader
// waiting nothing is posted, because next() looks at the queue before it suspends.
void wake(const std::shared_ptr<MessageQueue::State> &state)
{
    if (!state->waiter || state->wakePosted)
        return;
    state->wakePosted = true;
    postTo(state->home, [state] {
        state->wakePosted = false;
        // The handle is taken out before resuming: the reader may suspend again inside resume()
        // and store a new one, which must not be overwritten.
        if (auto h = std::exchange(state->waiter, {}))
            h.resume();
    });
}

struct NextAwaiter {
    std::shared_ptr<MessageQueue::State> state;
    bool await_ready() const noexcept { return !state->messages.empty() || state->finished; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

} // namespace

MessageQueue::MessageQueue() : m_state(std::make_shared<State>()) { m_state->home = threadAnchor(); }

void MessageQueue::push(ChannelMessage message)
{
    if (m_state->finished)
        return;
    // With 1024 messages unread, the next one is dropped and the queue finishes; those 1024 can
    // still be read.
    if (m_state->messages.size() >= maxWaiting) {
        finish();
        return;
    }
    m_state->messages.push_back(std::move(message));
    wake(m_state);
}

void MessageQueue::finish()
{
    m_state->finished = true;
    wake(m_state);
}

bool MessageQueue::isFinished() const { return m_state->finished; }

QCoro::Task<std::optional<ChannelMessage>> MessageQueue::next()
{
    const auto state = m_state;
    while (state->messages.empty() && !state->finished) {
        NextAwaiter waiting{state};
        co_await waiting;
    }
    // Finishing does not discard what is queued: with two messages left, two reads return them and
    // the third returns none.
    if (state->messages.empty())
        co_return std::nullopt;
    ChannelMessage m = std::move(state->messages.front());
    state->messages.pop_front();
    co_return m;
}

// The TLS settings, size limits and handlers are all in place before open(), so the settings apply
// to this connection and no early signal is missed.
WebSocketChannel::WebSocketChannel(const QUrl &url) : m_socket(new QWebSocket()), m_context(std::make_unique<QObject>())
{
    installExtraCACertificate(extraCACertificatePath());
    m_socket->setSslConfiguration(QSslConfiguration::defaultConfiguration());
    m_socket->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    m_socket->setMaxAllowedIncomingFrameSize(maxMessageBytes);
    QObject::connect(m_socket, &QWebSocket::connected, m_context.get(), [this] {
        m_open = true;
        // Sends what was queued in its original order. m_ended is checked each time round because
        // a send can fail and end the channel through the error handler.
        while (!m_outbox.empty() && !m_ended) {
            m_socket->sendTextMessage(m_outbox.front());
            m_outbox.pop_front();
        }
    });
    QObject::connect(m_socket, &QWebSocket::textMessageReceived, m_context.get(),
                     [this](const QString &text) { m_queue.push({false, text.toUtf8()}); });
    QObject::connect(m_socket, &QWebSocket::binaryMessageReceived, m_context.get(),
                     [this](const QByteArray &data) { m_queue.push({true, data}); });
    QObject::connect(m_socket, &QWebSocket::disconnected, m_context.get(), [this] {
        m_ended = true;
        m_queue.finish();
    });
    QObject::connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), m_context.get(), [this] {
        m_ended = true;
        m_queue.finish();
    });
    m_socket->open(url);
}

WebSocketChannel::~WebSocketChannel()
{
    // Goes first, since the handlers capture this: signals raised by the close below must not
    // reach a channel that is being destroyed.
    m_context.reset();
    if (!m_ended)
        m_socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    // The close frame goes out before the socket does.
    m_socket->flush();
    // Deferred because the channel may be destroyed from within one of the socket's own signals.
    m_socket->deleteLater();
}

std::shared_ptr<RealtimeChannel> WebSocketChannel::open(const QUrl &url)
{
    return std::make_shared<WebSocketChannel>(url);
}

void WebSocketChannel::send(const QString &text)
{
    if (m_ended)
        return;
    if (m_open)
        m_socket->sendTextMessage(text);
    else
        m_outbox.push_back(text);
}

QCoro::Task<std::optional<ChannelMessage>> WebSocketChannel::receive()
{
    // The queue's state outlives this channel while the read waits.
    MessageQueue queue = m_queue;
    auto reading = queue.next();
    auto m = co_await std::move(reading);
    co_return m;
}

void WebSocketChannel::cancel()
{
    if (m_ended)
        return;
    // Set before close(), so a later send or second cancel does nothing. A disconnected signal
    // from the close only finishes the queue again, which is harmless.
    m_ended = true;
    m_outbox.clear();
    m_socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    m_queue.finish();
}

} // namespace vt

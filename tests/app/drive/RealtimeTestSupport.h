/*
 * Plays the server end of realtime connections, so that a test decides what arrives and when.
 * FakeChannels hands out a factory that makes a channel for each connection asked for, stamps it
 * with the fake clock's time and keeps it in order of making. The code under test then reads from
 * the channel's queue and writes to its sent list, while the test fills the one and inspects the
 * other. The client's cancel and the server's drop both finish the queue; cancel also ends the
 * recording of sends. The factory holds a pointer to its FakeChannels, which must outlive it.
 */
#pragma once

#include "tests/support/FakeClock.h"
#include "drive/RealtimeChannel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <memory>
#include <vector>

namespace vt::test {

// A connection whose server side the test plays: it pushes frames and reads what was sent.
class FakeChannel final : public RealtimeChannel {
public:
    FakeChannel(QUrl url, QDateTime openedAt) : url(std::move(url)), openedAt(std::move(openedAt)) {}

    void send(const QString &text) override
    {
        if (!cancelled)
            sent.append(text);
    }
    QCoro::Task<std::optional<ChannelMessage>> receive() override
    {
        MessageQueue q = queue;
        auto reading = q.next();
        auto m = co_await std::move(reading);
        co_return m;
    }
    void cancel() override
    {
        cancelled = true;
        queue.finish();
    }

    void push(const QJsonObject &frame) { queue.push({false, QJsonDocument(frame).toJson(QJsonDocument::Compact)}); }
    void pushRaw(const QByteArray &bytes, bool binary = false) { queue.push({binary, bytes}); }
    // The server drops the connection.
    void drop() { queue.finish(); }
    // An index outside the list reads as an empty string and so as an empty object. lastSent()
    // with nothing sent asks for index -1 and gets the same.
    QJsonObject sentFrame(int i) const { return QJsonDocument::fromJson(sent.value(i).toUtf8()).object(); }
    QJsonObject lastSent() const { return sentFrame(int(sent.size()) - 1); }

    void replyToJoin(const QString &status = QStringLiteral("ok"))
    {
        // The ref is copied from the first frame sent, so the client must have sent its join
        // before this is called; earlier, the reply would carry no ref.
        push({{QStringLiteral("event"), QStringLiteral("phx_reply")},
              {QStringLiteral("ref"), sentFrame(0).value(QLatin1String("ref"))},
              {QStringLiteral("payload"), QJsonObject{{QStringLiteral("status"), status}}}});
    }
    void broadcast(const QJsonValue &inner, const QString &event = QStringLiteral("changed"))
    {
        push({{QStringLiteral("event"), QStringLiteral("broadcast")},
              {QStringLiteral("payload"), QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("payload"), inner}}}});
    }

    const QUrl url;
    const QDateTime openedAt;
    QStringList sent;
    MessageQueue queue;
    bool cancelled = false;
};

// Makes FakeChannels and remembers them in order.
struct FakeChannels {
    explicit FakeChannels(FakeClock &clock) : clock(clock) {}
    ChannelFactory factory()
    {
        return [this](const QUrl &url) {
            auto c = std::make_shared<FakeChannel>(url, clock.now());
            made.push_back(c);
            return c;
        };
    }
    FakeChannel &last() { return *made.back(); }
    int count() const { return int(made.size()); }

    FakeClock &clock;
    std::vector<std::shared_ptr<FakeChannel>> made;
};

} // namespace vt::test

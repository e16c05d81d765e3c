#pragma once

#include "tests/support/StubServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTimer>

#include <deque>
#include <map>

namespace vt::test {

// The file-sync function's upload actions and a storage service behind signed URLs, on one
// stub server. Actions and parts answer from their script queue when it holds an answer,
// otherwise as a well-behaved server would. Part PUTs can be held back for `holdMs` of real time.
class UploadTestBackend {
public:
    explicit UploadTestBackend(StubServer &stub) : m_stub(stub)
    {
        // The handler captures `this`, so the backend has to stay at one address for as long as it
        // is hooked in.
        stub.setHandler([this](const RecordedRequest &r) { return handle(r); });
    }
    // Unhooks the handler, since a stub that outlives this object would otherwise call into a
    // destroyed backend. The stub must therefore be destroyed after the backend.
    ~UploadTestBackend() { m_stub.setHandler({}); }

    // Goes into the URLs and the default "start_upload" reply. Routing does not compare it on a
    // part PUT, but the value "single" would send parts down the whole-file path.
    QString uploadId = QStringLiteral("up-1");
    // Reply of "start_upload" (the upload id is added unless the test set one).
    QJsonObject startReply;
    // Extra keys of the "upload_status" reply; "parts" lists `held` unless given here.
    QJsonObject statusReply;
    // Parts the storage holds: part number -> ETag.
    QMap<int, QString> held;
    // At 0 parts are answered without a hold and inFlight and maxInFlight are not counted at all,
    // so a test of parallelism has to set it.
    int holdMs = 0;

    // Keyed by action name, plus the key "single_put", which is no function action but scripts the
    // whole-file PUTs.
    std::map<QString, std::deque<StubResponse>> actionScript;
    std::map<int, std::deque<StubResponse>> partScript;

    // Recorded.
    QList<QJsonObject> calls;       // every function call's body, in order
    QList<int> partPuts;            // part numbers of the part PUTs, in arrival order
    QList<QByteArray> partBodies;   // their bodies
    QList<QByteArray> singleBodies; // bodies of whole-file PUTs
    int inFlight = 0;
    int maxInFlight = 0;

    // Signed URLs name the backend that gave them out: a part PUT of an earlier test, cancelled
    // after its bytes were sent, may still reach the server and must not count in a later one.
    QString partURL(int n) const { return storageURL(QStringLiteral("storage/%1/%2").arg(uploadId).arg(n)); }
    QString singleURL() const { return storageURL(QStringLiteral("storage/single/%1").arg(uploadId)); }

    QList<QJsonObject> callsOf(const QString &action) const
    {
        QList<QJsonObject> out;
        for (const auto &c : calls)
            if (c.value(QLatin1String("action")).toString() == action)
                out.append(c);
        return out;
    }
    QStringList actions() const
    {
        QStringList out;
        for (const auto &c : calls)
            out << c.value(QLatin1String("action")).toString();
        return out;
    }
    // Answers queue up in call order and each serves one request; once the queue is empty the
    // default answer returns.
    void script(const QString &action, StubResponse r) { actionScript[action].push_back(std::move(r)); }
    void scriptPart(int n, StubResponse r) { partScript[n].push_back(std::move(r)); }

    static QJsonObject item(const QString &id = QStringLiteral("item-1"))
    {
        return QJsonObject{{"id", id},      {"kind", "file"}, {"name", "a.bin"}, {"version", 1},
                           {"size_bytes", 0}, {"tier", "hot"},  {"status", "live"}};
    }
    static StubResponse error(int status, const char *code)
    {
        return StubResponse::json(status, QJsonObject{{"error", code}});
    }

private:
    QString storageURL(const QString &path) const
    {
        return m_stub.url().toString() + path + QStringLiteral("?backend=%1").arg(m_serial);
    }

    std::optional<StubResponse> handle(const RecordedRequest &r)
    {
        if (r.method == "POST" && r.path == QLatin1String("/functions/v1/org-files-sync-v1"))
            return function(r.json().toObject());
        const QStringList segments = r.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (r.method == "PUT" && segments.size() == 3 && segments[0] == QLatin1String("storage")) {
            if (r.query.queryItemValue(QStringLiteral("backend")) != QString::number(m_serial))
                return StubResponse::text(200, "").withHeader("ETag", "\"late\"");
            if (segments[1] == QLatin1String("single")) {
                singleBodies.append(r.body);
                return scripted(QStringLiteral("single_put")).value_or(StubResponse::text(200, ""));
            }
            return part(segments[2].toInt(), r.body);
        }
        return StubResponse::text(404, "no such route");
    }

    std::optional<StubResponse> scripted(const QString &action)
    {
        // Looks up with find() rather than operator[], so asking for an unscripted action adds no
        // empty queue.
        auto it = actionScript.find(action);
        if (it == actionScript.end() || it->second.empty())
            return std::nullopt;
        StubResponse r = it->second.front();
        it->second.pop_front();
        return r;
    }

    StubResponse function(const QJsonObject &body)
    {
        // Recorded before the script is consulted, so calls answered with a scripted error count
        // in callsOf() too.
        calls.append(body);
        const QString action = body.value(QLatin1String("action")).toString();
        if (auto r = scripted(action))
            return *r;
        if (action == QLatin1String("start_upload")) {
            QJsonObject reply = startReply;
            if (!reply.contains(QLatin1String("upload_id")))
                reply.insert(QStringLiteral("upload_id"), uploadId);
            return StubResponse::json(200, reply);
        }
        if (action == QLatin1String("upload_status")) {
            QJsonObject reply = statusReply;
            // A "parts" key set by the test replaces the held list entirely; the two are not
            // merged. Otherwise the QMap yields the parts in ascending number order.
            if (!reply.contains(QLatin1String("parts"))) {
                QJsonArray parts;
                for (auto it = held.cbegin(); it != held.cend(); ++it)
                    parts.append(QJsonObject{{"part_number", it.key()}, {"etag", it.value()}});
                reply.insert(QStringLiteral("parts"), parts);
            }
            return StubResponse::json(200, reply);
        }
        if (action == QLatin1String("sign_parts")) {
            QJsonArray parts;
            for (const QJsonValue n : body.value(QLatin1String("part_numbers")).toArray())
                parts.append(QJsonObject{{"part_number", n.toInt()}, {"url", partURL(n.toInt())}});
            return StubResponse::json(200, QJsonObject{{"parts", parts}});
        }
        if (action == QLatin1String("finish_upload"))
            return StubResponse::json(200, QJsonObject{{"item", item()}, {"conflict", false}});
        if (action == QLatin1String("abort_upload"))
            return StubResponse::json(200, QJsonObject{});
        return error(400, "unknown_action");
    }

    StubResponse part(int n, const QByteArray &body)
    {
        partPuts.append(n);
        partBodies.append(body);
        StubResponse r;
        auto it = partScript.find(n);
        if (it != partScript.end() && !it->second.empty()) {
            r = it->second.front();
            it->second.pop_front();
        } else {
            const QString etag = QStringLiteral("\"etag-%1\"").arg(n);
            r = StubResponse::text(200, "").withHeader("ETag", etag.toUtf8());
        }
        // Only an answer that succeeds and is not dropped stores the part. A 200 without an ETag
        // leaves `held` as it was, and sending a part again replaces its ETag.
        if (r.status >= 200 && r.status <= 299 && !r.drop) {
            for (const auto &[name, value] : r.headers)
                if (name.toLower() == "etag")
                    held.insert(n, QString::fromLatin1(value));
        }
        if (holdMs > 0) {
            // Counted as in flight until just before the answer leaves.
            ++inFlight;
            maxInFlight = std::max(maxInFlight, inFlight);
            QTimer::singleShot(holdMs, &m_stub, [this] { --inFlight; });
            // Overrides any delay a scripted answer brought along, so the answer is held as long
            // as the in-flight count above.
            r.delayMs = holdMs;
        }
        return r;
    }

    StubServer &m_stub;
    const int m_serial = nextSerial();
    static int nextSerial()
    {
        static int serial = 0;
        return ++serial;
    }
};

} // namespace vt::test

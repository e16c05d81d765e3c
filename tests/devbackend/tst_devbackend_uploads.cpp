// Uploads in both modes, object storage behind signed URLs, downloads, and the tier function.
#include "tests/devbackend/BackendHarness.h"
#include "devbackend/Jwt.h"
#include "tests/support/TestMain.h"

#include <QFileInfo>
#include <QNetworkReply>
#include <QTest>
#include <QUrlQuery>

using namespace vt;
using namespace vt::test;

namespace {

// If a key is listed twice, the later value replaces the earlier one, as QJsonObject::insert does.
// The values convert to QJsonValue on their own, so strings, numbers, booleans and arrays can
// stand side by side in one list.
QJsonObject params(std::initializer_list<QPair<QString, QJsonValue>> list)
{
    QJsonObject o;
    for (const auto &p : list)
        o.insert(p.first, p.second);
    return o;
}

// An object without an "id", such as the empty one that a missing JSON field turns into, gives an
// empty string and not an error.
QString idOf(const QJsonObject &o)
{
    return o.value(QLatin1String("id")).toString();
}

// The digest as a QString, so that it can go into a request and be compared with the
// "content_sha256" field of an item.
QString sha(const QByteArray &data)
{
    return QString::fromLatin1(devbackend::sha256Hex(data));
}

} // namespace

// Drives a real backend through its HTTP interface under a fake clock. Most cases follow one path:
// start_() announces name, size and digest, the bytes go by PUT to the signed URLs from the
// answer, finish() commits them as an item, and download() reads them back. Time moves when a test
// advances m_clock, so expiry and restore delays take no real waiting. The backend, the token and
// the two ids are made anew for each run, so a test may change settings or data without touching
// the next.
class TstDevBackendUploads : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and before every row of a data-driven one, so
    // each row of the refusal tables also begins with an untouched backend.
    void init()
    {
        // The fake clock starts at the real present time and is installed before the harness
        // exists, so the backend already runs on fake time when it starts.
        m_clock = std::make_unique<FakeClock>(RealClock().now());
        m_clock->install();
        // Multipart above 8 bytes, in parts of 4, two URLs handed out up front.
        m_h = std::make_unique<BackendHarness>([](devbackend::BackendConfig &c) {
            // With these values the ten-byte content "0123456789" used in many tests is above the
            // threshold of 8 and splits into three parts of 4, 4 and 2 bytes.
            c.singleThresholdBytes = 8;
            c.partSizeBytes = 4;
            // Two is less than the three parts of the usual test content, so a test that needs
            // part 3 has to ask for it with sign_parts.
            c.presignParts = 2;
            // The tests depend on these three durations: they advance the clock by 61, 601 or a
            // little over 3601 seconds to step just past them. A change here needs a matching
            // change there.
            c.restoreDelaySeconds = 60;
            c.uploadExpirySeconds = 3600;
            c.signedUrlSeconds = 600;
        });
        QVERIFY(m_h->start());
        // The token comes first because the folder lookup below is made with it.
        m_token = m_h->signIn();
        m_org = m_h->orgId(QStringLiteral("Northwind Studio"));
        // An empty parent id looks the name up at the top level of the organization.
        m_projects = idOf(m_h->child(m_token, m_org, QString(), QStringLiteral("Projects")));
    }
    void cleanup()
    {
        // Reverse order of init(): the backend goes first, so it never runs after its clock has
        // been destroyed.
        m_h.reset();
        m_clock.reset();
    }

    void singleUploadCommitsOnceAndDownloads()
    {
        const QByteArray data = "hello, world";
        // The content is 12 bytes, which is above the threshold of 8 from init() and would go
        // multipart. Raising the threshold to 64 on the running backend makes it a single upload.
        m_h->control(QStringLiteral("set_config"), params({{"single_threshold", 64}}));
        const Reply start = start_(QStringLiteral("hello.txt"), data);
        QCOMPARE(start.status, 200);
        const QJsonObject s = start.json();
        QCOMPARE(s.value(QLatin1String("mode")).toString(), QStringLiteral("single"));
        QCOMPARE(s.value(QLatin1String("part_count")).toInt(), 1);
        // A storage request carries no access token here, the empty braces are its headers. The
        // signature inside the URL is what authorizes it.
        const Reply put = m_h->request("PUT", QUrl(s.value(QLatin1String("put_url")).toString()), {}, data);
        QCOMPARE(put.status, 200);
        const QString uploadId = s.value(QLatin1String("upload_id")).toString();
        const Reply done = finish(uploadId);
        QCOMPARE(done.status, 200);
        const QJsonObject item = done.json().value(QLatin1String("item")).toObject();
        QCOMPARE(item.value(QLatin1String("name")).toString(), QStringLiteral("hello.txt"));
        QCOMPARE(item.value(QLatin1String("size_bytes")).toInt(), data.size());
        QCOMPARE(item.value(QLatin1String("content_sha256")).toString(), sha(data));
        QCOMPARE(item.value(QLatin1String("content_version")).toInt(), 1);
        // start_() sends the Projects folder as the parent, so the committed item must be found
        // there.
        QCOMPARE(item.value(QLatin1String("parent_id")).toString(), m_projects);
        QCOMPARE(done.json().value(QLatin1String("conflict")).toBool(), false);
        // The envelope resends after a lost answer: the same result, no second file.
        QCOMPARE(finish(uploadId).json(), done.json());
        // A committed upload can still be queried, unlike an aborted or expired one, which answers
        // upload_not_open.
        QCOMPARE(status(uploadId).json().value(QLatin1String("committed")).toBool(), true);
        QCOMPARE(download(idOf(item)), data);
    }

    void emptyFileIsASingleUpload()
    {
        // Zero bytes are below the threshold, so the mode is single, and a PUT with an empty body
        // is still sent before the finish.
        const Reply start = start_(QStringLiteral("empty"), QByteArray());
        QCOMPARE(start.json().value(QLatin1String("mode")).toString(), QStringLiteral("single"));
        QCOMPARE(m_h->request("PUT", QUrl(start.json().value(QLatin1String("put_url")).toString()), {}, QByteArray()).status, 200);
        const Reply done = finish(start.json().value(QLatin1String("upload_id")).toString());
        QCOMPARE(done.status, 200);
        // download() turns a failed GET into a "<status ...>" text, so an empty result here really
        // means a successful answer without a body.
        QCOMPARE(download(idOf(done.json().value(QLatin1String("item")).toObject())), QByteArray());
    }

    void multipartUploadWithSigningStatusAndEtags()
    {
        const QByteArray data = "0123456789"; // parts "0123" "4567" "89"
        const QJsonObject s = start_(QStringLiteral("parts.bin"), data).json();
        QCOMPARE(s.value(QLatin1String("mode")).toString(), QStringLiteral("multipart"));
        QCOMPARE(s.value(QLatin1String("part_size_bytes")).toInt(), 4);
        QCOMPARE(s.value(QLatin1String("part_count")).toInt(), 3);
        const QJsonArray presigned = s.value(QLatin1String("parts")).toArray();
        // presign_parts is 2, so the start answer has URLs for parts 1 and 2 while part_count is
        // already 3.
        QCOMPARE(presigned.size(), 2);
        const QString uploadId = s.value(QLatin1String("upload_id")).toString();

        // Asks for just the part that was not signed up front. The answer has the same shape as
        // the presigned list, so its entry can be appended to it.
        const Reply signedPart = m_h->sync(m_token, QStringLiteral("sign_parts"), m_org,
                                           params({{"upload_id", uploadId}, {"part_numbers", QJsonArray{3}}}));
        QCOMPARE(signedPart.status, 200);
        QJsonArray urls = presigned;
        urls.append(signedPart.json().value(QLatin1String("parts")).toArray().at(0));
        QJsonArray parts;
        for (const QJsonValue &v : urls) {
            // The offset follows from the part number in the answer, not from the loop position.
            // Part 3 starts at (3 - 1) * 4 = 8, and mid() stops at the end of the data, which
            // leaves the two bytes "89".
            const int n = v.toObject().value(QLatin1String("part_number")).toInt();
            const Reply put = m_h->request("PUT", QUrl(v.toObject().value(QLatin1String("url")).toString()), {}, data.mid((n - 1) * 4, 4));
            QCOMPARE(put.status, 200);
            QVERIFY(put.header("ETag").startsWith('"'));
            // The ETag is handed back exactly as storage sent it, quotes included.
            parts.append(QJsonObject{{QStringLiteral("part_number"), n}, {QStringLiteral("etag"), QString::fromLatin1(put.header("ETag"))}});
            if (n == 2) {
                // Resume point: two parts known, not complete yet.
                const QJsonObject st = status(uploadId).json();
                QCOMPARE(st.value(QLatin1String("committed")).toBool(), false);
                QCOMPARE(st.value(QLatin1String("bytes_complete")).toBool(), false);
                QCOMPARE(st.value(QLatin1String("part_count")).toInt(), 3);
                QCOMPARE(st.value(QLatin1String("parts")).toArray().size(), 2);
            }
        }
        // A repeated PUT of a part overwrites it.
        QCOMPARE(m_h->request("PUT", QUrl(urls.at(0).toObject().value(QLatin1String("url")).toString()), {}, "0123").status, 200);
        // All three parts are stored by now, so the bytes are complete although nothing is
        // committed before the finish.
        QCOMPARE(status(uploadId).json().value(QLatin1String("bytes_complete")).toBool(), true);
        // This finish names the parts with their ETags. The ETag collected for part 1 is from its
        // first PUT and must still be accepted after the repeat, which carried the same bytes.
        const Reply done = finish(uploadId, parts);
        QCOMPARE(done.status, 200);
        QCOMPARE(download(idOf(done.json().value(QLatin1String("item")).toObject())), data);
    }

    // Parts that come in parallel, out of order, and once with wrong bytes before the right
    // ones: the file is whole and its digest right, and the download gives it back intact in
    // many chunks.
    void largerUploadOutOfOrderAndDownloadedInChunks()
    {
        // The part size is 262144 bytes, so the file has 10 * 262144 + 12345 = 2633785 bytes: ten
        // full parts and an eleventh of 12345.
        const qint64 part = 256 * 1024;
        // Up to 100 URLs up front covers all 11 parts, so this test needs no sign_parts call. The
        // change must come before start_(), whose answer depends on it.
        m_h->control(QStringLiteral("set_config"), params({{"part_size", part}, {"presign_parts", 100}}));
        QByteArray data(int(10 * part + 12345), Qt::Uninitialized);
        // Fills the uninitialized buffer with a repeatable pattern, cut down to one byte each:
        // index 0 gives 0, index 1 gives 7919 >> 5 = 247, index 2 gives 494, of which the low byte
        // is 238.
        for (qsizetype i = 0; i < data.size(); ++i)
            data[i] = char((i * 7919) >> 5);
        const QJsonObject s = start_(QStringLiteral("large.bin"), data).json();
        const QString uploadId = s.value(QLatin1String("upload_id")).toString();
        QCOMPARE(s.value(QLatin1String("part_count")).toInt(), 11);
        // Keyed by part number, because the parts below are sent in another order than the one
        // they are listed in.
        QHash<int, QUrl> urls;
        for (const QJsonValue &v : s.value(QLatin1String("parts")).toArray())
            urls.insert(v.toObject().value(QLatin1String("part_number")).toInt(), QUrl(v.toObject().value(QLatin1String("url")).toString()));
        // Part n without its neighbours. For part 11 mid() begins at 2621440 and returns the
        // remaining 12345 bytes.
        auto bytes = [&](int n) { return data.mid((n - 1) * part, part); };
        QByteArray wrong = bytes(2);
        // Inverting one byte keeps the length right, so the mistake can show up only in the digest
        // and not in a size check.
        wrong[10] = char(~wrong[10]);
        // The test uses its own access manager because several PUTs must be under way at once, and
        // it has to go on sending before the earlier answers are in.
        QNetworkAccessManager nam;
        QList<QNetworkReply *> replies;
        // Sends without waiting. Each reply is appended to the list, so replies.last() is the
        // latest request, which the waits below rely on. The harness supplies the TLS
        // configuration the request needs to reach the test server.
        auto put = [&](int n, const QByteArray &body) {
            QNetworkRequest req(urls.value(n));
            req.setSslConfiguration(m_h->tls());
            replies.append(nam.put(req, body));
        };
        // Part 1 last, so nothing can be digested until it comes; part 2 wrong first.
        put(2, wrong);
        // Counts down from 11 to 3, so together with the wrong part 2 there are ten requests
        // pending, and the late parts of the file are sent before the early ones.
        for (int n = 11; n >= 3; --n)
            put(n, bytes(n));
        // qWaitFor keeps the event loop running, without which the replies could not make
        // progress, and gives up after 60 seconds.
        QVERIFY(QTest::qWaitFor([&] { return std::all_of(replies.begin(), replies.end(), [](auto *r) { return r->isFinished(); }); }, 60000));
        // Sent only after the other ten have been answered, so part 1 is sure to arrive last in
        // this round.
        put(1, bytes(1));
        QVERIFY(QTest::qWaitFor([&] { return replies.last()->isFinished(); }, 60000));
        QCOMPARE(finish(uploadId).error(), QStringLiteral("bytes_missing")); // the wrong part 2 is what is stored
        // The refused finish has left the upload open, and the URL of part 2 can be used a second
        // time. Its new body replaces the wrong one.
        put(2, bytes(2));
        QVERIFY(QTest::qWaitFor([&] { return replies.last()->isFinished(); }, 60000));
        // All twelve PUTs must have succeeded, the wrong part 2 among them: storage takes the
        // bytes as they come, and the digest is judged at the finish.
        for (QNetworkReply *r : replies) {
            QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            r->deleteLater();
        }
        // No part list is passed, so the backend has to go by the parts it has stored.
        const Reply done = finish(uploadId);
        QCOMPARE(done.status, 200);
        const QJsonObject item = done.json().value(QLatin1String("item")).toObject();
        QCOMPARE(item.value(QLatin1String("size_bytes")).toInteger(), data.size());
        const QByteArray got = download(idOf(item));
        QCOMPARE(got.size(), data.size());
        QCOMPARE(sha(got), sha(data));
        // After the commit the directory that held the separate parts of this upload must be gone.
        QVERIFY(!QFileInfo::exists(m_h->dataDir() + QStringLiteral("/data/parts/") + uploadId));
    }

    // "Expect: 100-continue" is answered once the head is in, before any body byte was sent,
    // on every request of a connection; a request without it gets no interim answer.
    void expectContinueIsAnswered()
    {
        const QJsonObject s = start_(QStringLiteral("expect.bin"), "0123456789").json();
        // The URL of part 1, which belongs to a multipart upload and so takes exactly the 4 body
        // bytes announced below.
        const QUrl url(s.value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString());
        // Removing scheme and authority leaves the path and the query with its signature, which is
        // what the request line needs. The blank line that ends the head is left off, so that each
        // round can add its own last header.
        const QByteArray head = "PUT " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\nHost: localhost\r\n"
                                "Content-Length: 4\r\n";
        // A raw connection lets the test hold the body back until the interim answer is there, and
        // see every byte the server sends.
        RawConnection c(*m_h);
        QVERIFY(c.connected());
        // Offset in everything received so far at which the answers of the current round begin.
        // The received buffer keeps growing over all rounds.
        qsizetype at = 0;
        for (int round = 0; round < 3; ++round) {
            // Rounds 0 and 2 send the header and round 1 does not, which shows that the server
            // decides anew for each request on the same connection.
            const bool expect = round != 1;
            c.send(head + (expect ? "Expect: 100-continue\r\n\r\n" : "\r\n"));
            if (expect) {
                // The interim answer "HTTP/1.1 100 Continue" is 21 characters, and two line ends
                // of 2 each make 25.
                QVERIFY(c.waitFor([&](const QByteArray &in) { return in.size() >= at + 25; }));
                // Compares all that has arrived since the offset, so a final answer sent before
                // the body would fail here.
                QCOMPARE(c.received().mid(at), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
                at += 25;
            }
            c.send("0123");
            // answerEnd() gives a positive offset once the answer that begins at the given
            // position is complete, so this waits for the whole of it.
            QVERIFY(c.waitFor([&](const QByteArray &in) { return RawConnection::answerEnd(in, at) > 0; }));
            const QByteArray answer = c.received().mid(at);
            // In round 1 this also proves that no interim answer came, since it would stand at the
            // start.
            QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
            QVERIFY(answer.contains("ETag: \""));
            // Moves past the final answer, so the next round does not read it again.
            at = RawConnection::answerEnd(c.received(), at);
        }
    }

    // Each row sends a variation of "0123456789", whose size and digest were announced at the
    // start, and names the error the finish must give.
    void finishRefusesIncompleteOrWrongBytes_data()
    {
        QTest::addColumn<QByteArray>("sent");   // what the parts carry, '|' between parts
        QTest::addColumn<bool>("badEtag");
        QTest::addColumn<QString>("code");
        QTest::newRow("part missing") << QByteArray("0123|4567") << false << "parts_incomplete";
        // The three parts are all there but hold 4 + 2 + 2 = 8 bytes, where 10 were announced.
        QTest::newRow("short middle part") << QByteArray("0123|45|89") << false << "size_mismatch";
        // Here the total of 10 bytes is right and only the digest differs, so the size check
        // cannot catch it.
        QTest::newRow("other bytes") << QByteArray("0123|4567|8X") << false << "bytes_missing";
        QTest::newRow("etag not stored") << QByteArray("0123|4567|89") << true << "parts_incomplete";
    }
    void finishRefusesIncompleteOrWrongBytes()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, badEtag);
        QFETCH(QString, code);
        const QJsonObject s = start_(QStringLiteral("bad.bin"), "0123456789").json();
        const QString uploadId = s.value(QLatin1String("upload_id")).toString();
        // Signs all three parts in one call, including the two that were presigned, so that the
        // URL at index i belongs to part i + 1.
        const QJsonArray urls = m_h->sync(m_token, QStringLiteral("sign_parts"), m_org,
                                          params({{"upload_id", uploadId}, {"part_numbers", QJsonArray{1, 2, 3}}}))
                                    .json().value(QLatin1String("parts")).toArray();
        QJsonArray parts;
        const QList<QByteArray> chunks = sent.split('|');
        // Runs over the chunks and not the URLs: in the "part missing" row there are two chunks,
        // and part 3 is neither sent nor listed.
        for (int i = 0; i < chunks.size(); ++i) {
            const Reply put = m_h->request("PUT", QUrl(urls.at(i).toObject().value(QLatin1String("url")).toString()), {}, chunks[i]);
            // Only part 1 gets the invented ETag. Its bytes were stored correctly, so the refusal
            // comes from the ETag alone.
            parts.append(QJsonObject{{QStringLiteral("part_number"), i + 1},
                                     {QStringLiteral("etag"), badEtag && i == 0 ? QStringLiteral("\"x\"") : QString::fromLatin1(put.header("ETag"))}});
        }
        const Reply r = finish(uploadId, parts);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.error(), code);
        // A refused finish must not leave an item behind in the folder.
        QVERIFY(m_h->child(m_token, m_org, m_projects, QStringLiteral("bad.bin")).isEmpty());
    }

    void storageUrlsAreSignedAndExpire()
    {
        const QJsonObject s = start_(QStringLiteral("signed.bin"), "0123456789").json();
        const QString url = s.value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString();
        QUrl tampered(url);
        QUrlQuery q(tampered);
        const QString sig = q.queryItemValue(QStringLiteral("sig"));
        q.removeQueryItem(QStringLiteral("sig"));
        // Changes the first character of the signature to one that surely differs: a leading 0
        // becomes 1 and any other character becomes 0, so "0ab" turns into "1ab" and "7ab" into
        // "0ab".
        q.addQueryItem(QStringLiteral("sig"), QString(sig).replace(0, 1, sig.startsWith(QLatin1Char('0')) ? QStringLiteral("1") : QStringLiteral("0")));
        tampered.setQuery(q);
        QCOMPARE(m_h->request("PUT", tampered, {}, "0123").status, 403);
        // Another part number under the same signature.
        QCOMPARE(m_h->request("PUT", QUrl(QString(url).replace(QStringLiteral("/1?"), QStringLiteral("/2?"))), {}, "4567").status, 403);
        // Five bytes against a part size of 4. The URL is genuine and still valid here, so the
        // size is the reason for the refusal.
        QCOMPARE(m_h->request("PUT", QUrl(url), {}, "01234").status, 413); // larger than a part
        // One second past the URL lifetime of 600. The upload lives for 3600 seconds and stays
        // open, which is why signing the part again further down can work.
        m_clock->advanceSeconds(601);
        const Reply expired = m_h->request("PUT", QUrl(url), {}, "0123");
        QCOMPARE(expired.status, 403);
        QCOMPARE(expired.error(), QStringLiteral("url_expired"));
        // Re-signing gives a working URL again.
        const QString fresh = m_h->sync(m_token, QStringLiteral("sign_parts"), m_org,
                                        params({{"upload_id", s.value(QLatin1String("upload_id"))}, {"part_numbers", QJsonArray{1}}}))
                                  .json().value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString();
        QCOMPARE(m_h->request("PUT", QUrl(fresh), {}, "0123").status, 200);
    }

    void abortedAndExpiredUploadsAreNotOpen()
    {
        const QString a = start_(QStringLiteral("a.bin"), "0123456789").json().value(QLatin1String("upload_id")).toString();
        // Aborting is idempotent: the first call, a repeat and an id that never existed all answer
        // 200, so a client can send it again without checking first.
        QCOMPARE(m_h->sync(m_token, QStringLiteral("abort_upload"), m_org, params({{"upload_id", a}})).status, 200);
        QCOMPARE(m_h->sync(m_token, QStringLiteral("abort_upload"), m_org, params({{"upload_id", a}})).status, 200);
        QCOMPARE(m_h->sync(m_token, QStringLiteral("abort_upload"), m_org, params({{"upload_id", "unknown"}})).status, 200);
        QCOMPARE(status(a).status, 404);
        QCOMPARE(status(a).error(), QStringLiteral("upload_not_open"));
        QCOMPARE(finish(a).error(), QStringLiteral("upload_not_open"));

        const QJsonObject b = start_(QStringLiteral("b.bin"), "0123456789").json();
        const QString bid = b.value(QLatin1String("upload_id")).toString();
        // One part is stored, so that there is a directory on disk for the expiry to remove.
        QCOMPARE(m_h->request("PUT", QUrl(b.value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString()),
                              {}, "0123").status, 200);
        QCOMPARE(status(bid).status, 200);
        const QString partsDir = m_h->dataDir() + QStringLiteral("/data/parts/") + bid;
        QVERIFY(QFileInfo::exists(partsDir));
        m_clock->advanceSeconds(3601 + 60); // expired, and one sweep later
        QVERIFY(!QFileInfo::exists(partsDir)); // the expiry job dropped the stored parts
        m_token = m_h->signIn(); // the old access token expired too
        QCOMPARE(status(bid).error(), QStringLiteral("upload_not_open"));
        QCOMPARE(m_h->sync(m_token, QStringLiteral("sign_parts"), m_org, params({{"upload_id", bid}, {"part_numbers", QJsonArray{1}}})).error(),
                 QStringLiteral("upload_not_open"));
        // An id that was never given out gets the same error as an aborted or expired upload.
        QCOMPARE(status(QStringLiteral("never")).error(), QStringLiteral("upload_not_open"));
        // Another user's upload is not theirs to see.
        const QString c = start_(QStringLiteral("c.bin"), "0123456789").json().value(QLatin1String("upload_id")).toString();
        // The colleague asks within the same organization with a real id and still gets 404, the
        // status that an upload which is not open gives.
        QCOMPARE(m_h->sync(m_h->signIn(QStringLiteral("colleague@vantrel.test")), QStringLiteral("upload_status"), m_org,
                           params({{"upload_id", c}})).status, 404);
    }

    // Each row names one departure from an otherwise valid request, with the HTTP status and the
    // error code it must lead to.
    void startUploadRefusals_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        // The row asks for "BRIEF.TXT" where "Brief.txt" exists, so names that differ only in case
        // count as the same.
        QTest::newRow("name taken") << "clash" << 409 << "name_conflict";
        QTest::newRow("bad name") << "name" << 400 << "name_invalid_characters";
        QTest::newRow("no size") << "size" << 400 << "size_bytes_required";
        QTest::newRow("bad digest") << "sha" << 400 << "content_sha256_invalid";
        QTest::newRow("parent gone") << "parent" << 409 << "parent_missing";
        QTest::newRow("unpaid") << "unpaid" << 402 << "uploads_paused";
        QTest::newRow("viewer") << "viewer" << 403 << "read_only";
        QTest::newRow("replace frozen") << "frozen" << 409 << "frozen";
        QTest::newRow("replace without base") << "nobase" << 400 << "base_version_required";
    }
    void startUploadRefusals()
    {
        QFETCH(QString, what);
        // Within this function the name hides the status() helper of the class.
        QFETCH(int, status);
        QFETCH(QString, code);
        // The valid request from which the rows depart: three bytes with the digest of "abc". Each
        // row changes one thing, so the expected error cannot come from another field.
        QJsonObject p = params({{"parent_id", m_projects}, {"name", "new.txt"}, {"size_bytes", 3}, {"content_sha256", sha("abc")},
                                {"device_name", "Studio Mac"}});
        QByteArray token = m_token;
        if (what == QLatin1String("clash"))
            p.insert(QStringLiteral("name"), QStringLiteral("BRIEF.TXT"));
        if (what == QLatin1String("name"))
            p.insert(QStringLiteral("name"), QStringLiteral("a?b"));
        if (what == QLatin1String("size"))
            p.remove(QStringLiteral("size_bytes"));
        if (what == QLatin1String("sha"))
            p.insert(QStringLiteral("content_sha256"), QStringLiteral("abc"));
        if (what == QLatin1String("parent"))
            p.insert(QStringLiteral("parent_id"), QStringLiteral("gone"));
        // Changes the organization for the rest of this row. The next row gets a new backend from
        // init().
        if (what == QLatin1String("unpaid"))
            m_h->control(QStringLiteral("set_org"), params({{"organization_id", m_org}, {"billing_status", "unpaid"}}));
        if (what == QLatin1String("viewer"))
            token = m_h->signIn(QStringLiteral("viewer@vantrel.test"));
        // Both rows aim at the frozen archive at the top level, hence the null parent. They differ
        // in base_version: with it the request gets as far as the frozen check, without it the
        // missing field is reported instead.
        if (what == QLatin1String("frozen") || what == QLatin1String("nobase")) {
            const QJsonObject archive = m_h->child(m_token, m_org, QString(), QStringLiteral("Archive 2019.zip"));
            p.insert(QStringLiteral("parent_id"), QJsonValue::Null);
            p.insert(QStringLiteral("name"), QStringLiteral("Archive 2019.zip"));
            p.insert(QStringLiteral("replaces_item_id"), idOf(archive));
            if (what == QLatin1String("frozen"))
                p.insert(QStringLiteral("base_version"), 1);
        }
        const Reply r = m_h->sync(token, QStringLiteral("start_upload"), m_org, p);
        QCOMPARE(r.status, status);
        QCOMPARE(r.error(), code);
    }

    void replacingContentsAndConflicts()
    {
        // The sample file is at content version 1, which is the base both uploads below are given.
        const QJsonObject brief = m_h->child(m_token, m_org, m_projects, QStringLiteral("Brief.txt"));
        // A plain replacement that also renames: one write, new content version.
        const QJsonObject replaced = upload(QStringLiteral("Brief final.txt"), "v2", idOf(brief), 1).json();
        const QJsonObject item = replaced.value(QLatin1String("item")).toObject();
        // A replacement keeps the id of the item. Name and contents change together, and the
        // version goes from 1 to 2 just once.
        QCOMPARE(idOf(item), idOf(brief));
        QCOMPARE(item.value(QLatin1String("name")).toString(), QStringLiteral("Brief final.txt"));
        QCOMPARE(item.value(QLatin1String("version")).toInt(), 2);
        QCOMPARE(item.value(QLatin1String("content_version")).toInt(), 2);
        QCOMPARE(replaced.value(QLatin1String("conflict")).toBool(), false);

        // An edit based on content version 1 after it moved on: both versions survive.
        const QJsonObject conflict = upload(QStringLiteral("Brief final.txt"), "stale", idOf(brief), 1).json();
        // The base is 1 but the content version is now 2, so the finish does not overwrite. It
        // still succeeds, stores the bytes as a new item and reports the conflict in its answer.
        QCOMPARE(conflict.value(QLatin1String("conflict")).toBool(), true);
        const QJsonObject copy = conflict.value(QLatin1String("item")).toObject();
        QVERIFY(idOf(copy) != idOf(brief));
        QCOMPARE(copy.value(QLatin1String("name")).toString(), QStringLiteral("Brief final (conflict copy Studio Mac).txt"));
        // "item" is the copy that was just created, while "current" is the item that kept its
        // place.
        QCOMPARE(idOf(conflict.value(QLatin1String("current")).toObject()), idOf(brief));
        QCOMPARE(download(idOf(copy)), QByteArray("stale"));
        QCOMPARE(download(idOf(brief)), QByteArray("v2"));

        // A creation whose name was taken by someone else meanwhile.
        const Reply begun = start_(QStringLiteral("race.txt"), "mine");
        // The other file must be created after the upload has started, because a name already
        // taken at that time would be refused by start_upload with name_conflict. "Race.txt" and
        // "race.txt" clash, as case does not count.
        m_h->control(QStringLiteral("create_item"), params({{"organization_id", m_org}, {"parent_id", m_projects}, {"name", "Race.txt"},
                                                           {"content_base64", "dGhlaXJz"}, {"device_id", "DEVICE-B"}}));
        // Four bytes are below the threshold of 8, so the start answer has a single put_url.
        QCOMPARE(m_h->request("PUT", QUrl(begun.json().value(QLatin1String("put_url")).toString()), {}, "mine").status, 200);
        const QJsonObject raced = finish(begun.json().value(QLatin1String("upload_id")).toString()).json();
        QCOMPARE(raced.value(QLatin1String("conflict")).toBool(), true);
        QCOMPARE(raced.value(QLatin1String("current")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("Race.txt"));
        QCOMPARE(download(idOf(raced.value(QLatin1String("item")).toObject())), QByteArray("mine"));
    }

    void downloadRules()
    {
        const QJsonObject archive = m_h->child(m_token, m_org, QString(), QStringLiteral("Archive 2019.zip"));
        // A frozen item is refused when the link is requested, so no URL is handed out for it.
        const Reply frozen = m_h->sync(m_token, QStringLiteral("download_url"), m_org, params({{"item_id", idOf(archive)}}));
        QCOMPARE(frozen.status, 409);
        QCOMPARE(frozen.error(), QStringLiteral("frozen"));
        const QJsonObject brief = m_h->child(m_token, m_org, m_projects, QStringLiteral("Brief.txt"));
        const QJsonObject link = m_h->sync(m_token, QStringLiteral("download_url"), m_org, params({{"item_id", idOf(brief)}})).json();
        QCOMPARE(idOf(link.value(QLatin1String("item")).toObject()), idOf(brief));
        const Reply got = m_h->request("GET", QUrl(link.value(QLatin1String("url")).toString()));
        QCOMPARE(got.status, 200);
        QVERIFY(got.header("Content-Disposition").startsWith("attachment"));
        QVERIFY(got.header("Content-Disposition").contains("Brief.txt"));
        // The digest listed for the item must match the bytes that storage delivers.
        QCOMPARE(sha(got.body), brief.value(QLatin1String("content_sha256")).toString());
        // The Projects folder has no contents to download, so its id is answered with 400.
        QCOMPARE(m_h->sync(m_token, QStringLiteral("download_url"), m_org, params({{"item_id", m_projects}})).status, 400);
        // Download links have the same lifetime of 600 seconds as upload URLs, and the link that
        // worked above must now fail.
        m_clock->advanceSeconds(601);
        QCOMPARE(m_h->request("GET", QUrl(link.value(QLatin1String("url")).toString())).status, 403);
    }

    void restoreMovesThroughRestoringToRestored()
    {
        const QJsonObject archive = m_h->child(m_token, m_org, QString(), QStringLiteral("Archive 2019.zip"));
        const QJsonObject brief = m_h->child(m_token, m_org, m_projects, QStringLiteral("Brief.txt"));
        // The restore actions share the device and set the last argument of sync(), which the
        // upload calls leave out. The token is a parameter because one call is made as another
        // user.
        auto tier = [&](const QString &action, QJsonObject p, const QByteArray &token) {
            return m_h->sync(token, action, m_org, p, "DEVICE-A", true);
        };
        const QJsonObject ids = params({{"item_ids", QJsonArray{idOf(archive), idOf(brief)}}});
        const Reply quote = tier(QStringLiteral("restore_quote"), ids, m_token);
        // Two ids go in but the count is 1: the archive is frozen, while Brief.txt can be
        // downloaded already and needs no restore.
        QCOMPARE(quote.json().value(QLatin1String("quote")).toObject().value(QLatin1String("item_count")).toInt(), 1);
        // A quote can also be asked for a folder. Nothing in Projects is frozen, so the count is
        // 0.
        QCOMPARE(tier(QStringLiteral("restore_quote"), params({{"folder_id", m_projects}}), m_token)
                     .json().value(QLatin1String("quote")).toObject().value(QLatin1String("item_count")).toInt(), 0);
        const Reply refused = tier(QStringLiteral("restore"), ids, m_h->signIn(QStringLiteral("colleague@vantrel.test")));
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.error(), QStringLiteral("not_allowed"));

        // Taken before the restore is requested, so the change list read from here holds only what
        // the restore causes.
        const QString cursor = m_h->sync(m_token, QStringLiteral("cursor"), m_org).json().value(QLatin1String("cursor")).toString();
        QJsonObject confirmed = ids;
        confirmed.insert(QStringLiteral("confirmed"), true);
        QCOMPARE(tier(QStringLiteral("restore"), confirmed, m_token).json().value(QLatin1String("requested")).toInt(), 1);
        QCOMPARE(tier(QStringLiteral("restore"), confirmed, m_token).json().value(QLatin1String("requested")).toInt(), 1); // idempotent
        auto changes = [&](const QString &from) {
            return m_h->sync(m_token, QStringLiteral("list_changes"), m_org, params({{"cursor", from}})).json();
        };
        QJsonObject page = changes(cursor);
        // The restore was requested twice, yet the item is listed once.
        QCOMPARE(page.value(QLatin1String("items")).toArray().size(), 1);
        const QJsonObject restoring = page.value(QLatin1String("items")).toArray().at(0).toObject();
        QCOMPARE(restoring.value(QLatin1String("tier")).toString(), QStringLiteral("restoring"));
        QCOMPARE(restoring.value(QLatin1String("version")).toInt(), archive.value(QLatin1String("version")).toInt()); // a tier is no edit
        QCOMPARE(m_h->sync(m_token, QStringLiteral("download_url"), m_org, params({{"item_id", idOf(archive)}})).error(), QStringLiteral("restoring"));

        // One second more than the restore delay of 60.
        m_clock->advanceSeconds(61);
        // Continues from the cursor of the previous page, so the one item found here is the second
        // step, from restoring to restored.
        page = changes(page.value(QLatin1String("cursor")).toString());
        QCOMPARE(page.value(QLatin1String("items")).toArray().size(), 1);
        QCOMPARE(page.value(QLatin1String("items")).toArray().at(0).toObject().value(QLatin1String("tier")).toString(), QStringLiteral("restored"));
        QCOMPARE(download(idOf(archive)), QByteArray("PK archived bytes of 2019\n"));
    }

    void restoreSurvivesARestart()
    {
        const QJsonObject archive = m_h->child(m_token, m_org, QString(), QStringLiteral("Archive 2019.zip"));
        QCOMPARE(m_h->sync(m_token, QStringLiteral("restore"), m_org,
                           params({{"item_ids", QJsonArray{idOf(archive)}}, {"confirmed", true}}), "DEVICE-A", true).status, 200);
        // The token and the organization id from init() go on being used after the restart.
        QVERIFY(m_h->restart());
        // The clock passes the delay only after the restart, so the item can become restored only
        // if the backend kept the pending restore.
        m_clock->advanceSeconds(61);
        QCOMPARE(m_h->child(m_token, m_org, QString(), QStringLiteral("Archive 2019.zip")).value(QLatin1String("tier")).toString(),
                 QStringLiteral("restored"));
    }

    void uploadSurvivesARestart()
    {
        const QJsonObject s = start_(QStringLiteral("resume.bin"), "0123456789").json();
        const QString uploadId = s.value(QLatin1String("upload_id")).toString();
        // One part is stored before the restart and two are left for afterwards.
        QCOMPARE(m_h->request("PUT", QUrl(s.value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString()), {}, "0123").status, 200);
        QVERIFY(m_h->restart());
        const QJsonObject st = status(uploadId).json();
        // The part sent before the restart must still be counted, which is how a client learns
        // where to go on.
        QCOMPARE(st.value(QLatin1String("parts")).toArray().size(), 1);
        // Signs the two remaining parts anew. The order of the answer follows the request, so
        // index 0 is part 2 and index 1 is part 3.
        const QJsonArray urls = m_h->sync(m_token, QStringLiteral("sign_parts"), m_org,
                                          params({{"upload_id", uploadId}, {"part_numbers", QJsonArray{2, 3}}})).json().value(QLatin1String("parts")).toArray();
        QCOMPARE(m_h->request("PUT", QUrl(urls.at(0).toObject().value(QLatin1String("url")).toString()), {}, "4567").status, 200);
        QCOMPARE(m_h->request("PUT", QUrl(urls.at(1).toObject().value(QLatin1String("url")).toString()), {}, "89").status, 200);
        // A bytes-complete resume finishes without "parts".
        const Reply done = finish(uploadId);
        QCOMPARE(done.status, 200);
        QCOMPARE(download(idOf(done.json().value(QLatin1String("item")).toObject())), QByteArray("0123456789"));
    }

    void storageFaults()
    {
        const QJsonObject s = start_(QStringLiteral("fault.bin"), "0123456789").json();
        const QUrl url(s.value(QLatin1String("parts")).toArray().at(0).toObject().value(QLatin1String("url")).toString());
        // Each fault is used up by one matching PUT: the first below loses its ETag, the second
        // gets 503, and the third, with no fault left, succeeds and has an ETag again.
        m_h->control(QStringLiteral("fault"), params({{"match", "storage_put"}, {"omit_etag", true}}));
        const Reply bare = m_h->request("PUT", url, {}, "0123");
        QCOMPARE(bare.status, 200);
        QVERIFY(bare.header("ETag").isEmpty());
        m_h->control(QStringLiteral("fault"), params({{"match", "storage_put"}, {"status", 503}}));
        QCOMPARE(m_h->request("PUT", url, {}, "0123").status, 503);
        QVERIFY(!m_h->request("PUT", url, {}, "0123").header("ETag").isEmpty());
    }

private:
    // Returns the answer unchecked, so that callers can look at the status or the URLs. The base
    // version is sent only along with an item to replace, so the default of 0 never goes out.
    Reply start_(const QString &name, const QByteArray &data, const QString &replaces = {}, qint64 base = 0)
    {
        // Size and digest are computed from the data passed in. A test that wants a mismatch sends
        // other bytes by PUT afterwards.
        QJsonObject p = params({{"parent_id", m_projects}, {"name", name}, {"size_bytes", data.size()},
                                {"content_sha256", sha(data)}, {"device_name", "Studio Mac"}});
        if (!replaces.isEmpty()) {
            p.insert(QStringLiteral("replaces_item_id"), replaces);
            p.insert(QStringLiteral("base_version"), base);
        }
        return m_h->sync(m_token, QStringLiteral("start_upload"), m_org, p);
    }
    // An empty list leaves the "parts" field out altogether instead of sending an empty array.
    // Single uploads and resumed ones finish that way.
    Reply finish(const QString &uploadId, const QJsonArray &parts = {})
    {
        QJsonObject p = params({{"upload_id", uploadId}, {"device_name", "Studio Mac"}});
        if (!parts.isEmpty())
            p.insert(QStringLiteral("parts"), parts);
        return m_h->sync(m_token, QStringLiteral("finish_upload"), m_org, p);
    }
    Reply status(const QString &uploadId)
    {
        return m_h->sync(m_token, QStringLiteral("upload_status"), m_org, params({{"upload_id", uploadId}}));
    }
    // start, PUT (single mode only), finish
    Reply upload(const QString &name, const QByteArray &data, const QString &replaces, qint64 base)
    {
        // Fits content of up to 8 bytes under the settings of init(), since a multipart answer
        // gives its URLs in "parts" and not in "put_url".
        const QJsonObject s = start_(name, data, replaces, base).json();
        m_h->request("PUT", QUrl(s.value(QLatin1String("put_url")).toString()), {}, data);
        return finish(s.value(QLatin1String("upload_id")).toString());
    }
    // Takes two steps: it asks the backend for a signed link and then fetches that link without a
    // token.
    QByteArray download(const QString &itemId)
    {
        const QJsonObject link = m_h->sync(m_token, QStringLiteral("download_url"), m_org, params({{"item_id", itemId}})).json();
        const Reply r = m_h->request("GET", QUrl(link.value(QLatin1String("url")).toString()));
        // A failed GET becomes a text such as "<status 403>". A comparison in a test then fails
        // with the status visible, and an error cannot be mistaken for an empty file.
        return r.status == 200 ? r.body : QByteArray("<status " + QByteArray::number(r.status) + ">");
    }

    // Declared before the harness, so that member destruction, which runs in reverse, also ends
    // the backend before the clock.
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<BackendHarness> m_h;
    // Access token of the default user. A test that advances the clock beyond its lifetime has to
    // sign in again and replace it.
    QByteArray m_token;
    QString m_org;
    // Id of the Projects folder, the parent that start_() gives to its uploads.
    QString m_projects;
};

// The moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header. Without it the generated meta-object code would be missing at link time.
VT_TEST_MAIN(TstDevBackendUploads)
#include "tst_devbackend_uploads.moc"

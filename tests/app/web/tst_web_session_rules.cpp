// The rules of the session exchange that need no page: reading the page's stored session
// values (the localStorage dump, one stored value, an access token's claims) and the script
// bridge's message rules.
#include "tests/support/FakeClock.h"
#include "tests/support/TestMain.h"
#include "session/SharedConfig.h"
#include "async/ThreadAnchor.h"
#include "web/WebSession.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace vt;
using namespace vt::test;

namespace {

// 2026-01-01 12:00 UTC, the fake clock's start.
constexpr qint64 kNow = 1767268800;

// Made for lists and objects. A value of another type goes through toObject(), which yields an
// empty object, so a bare text or number would come out as "{}".
QString json(const QJsonValue &v)
{
    return QString::fromUtf8(v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                         : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A token as the token service signs it: header, payload and signature, base64url unpadded.
QString jwt(const QJsonObject &claims)
{
    // The header and the last piece are fixed texts; nothing is signed. Rows that expect claims
    // from such a token therefore show that the payload alone is enough.
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + QLatin1Char('.')
           + base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + QStringLiteral(".c2ln");
}

// Each claim differs from its counterpart in pageSession: another id, another email, and an expiry
// two hours after kNow instead of one. A result thus tells which source it came from.
const QJsonObject kClaims{{"sub", "claims-user"}, {"email", "claims@vantrel.test"}, {"exp", double(kNow + 7200)}};

// Members to set; an undefined value removes the member.
using Changes = QList<QPair<QString, QJsonValue>>;

// The session the page's client stores, with every member given.
QJsonObject pageSession(const Changes &changes = {})
{
    // Both expiry members mean the same moment while the fake clock stands at kNow: expires_at is
    // kNow + 3600 and expires_in is 3600 from now. A row that removes expires_at can therefore
    // expect the same result.
    QJsonObject s{{"access_token", jwt(kClaims)},
                  {"refresh_token", "refresh-1"},
                  {"expires_at", double(kNow + 3600)},
                  {"expires_in", 3600},
                  {"token_type", "bearer"},
                  {"user", QJsonObject{{"id", "user-1"}, {"email", "demo@vantrel.test"}}}};
    for (const auto &[key, value] : changes) {
        if (value.isUndefined())
            s.remove(key);
        else
            s.insert(key, value);
    }
    return s;
}

// Undefined is not null: QJsonValue() is a JSON null, which would stay in the object as a member.
// The kind has to be named for the member to go.
const QJsonValue kRemove = QJsonValue(QJsonValue::Undefined);

// What a row expects of the session. The defaults are the values pageSession stores, so a row
// names a field when its change should alter it, or when a later field has to be reached, as the
// fields are filled by position. expiresAt has no default and counts seconds since 1970 in UTC.
struct Expect {
    qint64 expiresAt;
    QString userId = QStringLiteral("user-1");
    QString email = QStringLiteral("demo@vantrel.test");
    QString refresh = QStringLiteral("refresh-1");
};

} // namespace

class TstWebSessionRules : public QObject {
    Q_OBJECT
    FakeClock m_clock;

private slots:
    void initTestCase()
    {
        // Rows with expires_in expect kNow plus that many seconds, which holds only as long as the
        // clock stays at its start. No function here advances it.
        m_clock.install();
        // The bridge rows take localhost and the hosts under it for the service, so the domain has
        // to be set before the first message is handled. If the setting did not take, the
        // comparison below fails and the test functions do not run.
        qputenv("VANTREL_SERVICE_DOMAIN", "localhost");
        QCOMPARE(serviceDomain(), QStringLiteral("localhost"));
    }

    void storedValues()
    {
        const QString plain = json(pageSession());
        const QByteArray utf8 = plain.toUtf8();
        const QString padded = QString::fromLatin1(utf8.toBase64());
        // Padding appears only when the byte count is no multiple of three. If an edit to
        // pageSession made it one, the padded and unpadded texts would be equal and their two rows
        // would contradict each other; this check reports that first.
        QVERIFY(padded.endsWith(QLatin1Char('='))); // so that the unpadded row means something
        QString unpadded = padded;
        while (unpadded.endsWith(QLatin1Char('=')))
            unpadded.chop(1);

        // Its standard base64 has letters that the URL-safe alphabet replaces.
        const QByteArray urlSafe = json(pageSession({{"token_type", ">>>~~~>>>~~~"}})).toUtf8();
        // Three '>' bytes that start on a three-byte boundary encode as "Pj4+", for example; in
        // the URL-safe alphabet the plus becomes a minus. Without such a letter both encodings
        // would be the same text.
        QVERIFY(urlSafe.toBase64().contains('+') || urlSafe.toBase64().contains('/'));
        // The same bytes in the standard alphabet are read. The URL-safe row below keeps its
        // padding too, so the alphabet is the one thing that makes it fail.
        QVERIFY(readStoredSessionValue(QStringLiteral("base64-") + QString::fromLatin1(urlSafe.toBase64())));

        struct Row {
            const char *name;
            QString raw;
            std::optional<Expect> expect;
        };
        // The expiry comes from the first usable source in the order expires_at, expires_in
        // counted from now, the token's exp. With expires_at as text and expires_in 1800 the
        // result is kNow + 1800. A number out of range is not passed over like a text: 900000000
        // falls in 1998 and gives no session, although expires_in and exp are still there. 9e10
        // lies under the bound for milliseconds, so it is taken as seconds, far beyond 2200. The
        // user's id and email fall back to the token separately; a missing email becomes an empty
        // text, a missing id means no session.
        const QList<Row> rows = {
            {"plain JSON", plain, Expect{kNow + 3600}},
            {"base64- prefix reads like the plain JSON", "base64-" + padded, Expect{kNow + 3600}},
            {"base64- with text that is not base64", "base64-{not base64}", std::nullopt},
            {"base64- without its padding", "base64-" + unpadded, std::nullopt},
            {"base64- with URL-safe letters", "base64-" + QString::fromLatin1(urlSafe.toBase64(QByteArray::Base64UrlEncoding)),
             std::nullopt},
            {"base64- of bytes that are not UTF-8", "base64-" + QString::fromLatin1(QByteArray("\xff\xfe{}").toBase64()),
             std::nullopt},
            {"expires_at in milliseconds", json(pageSession({{"expires_at", double(kNow + 3600) * 1000}})), Expect{kNow + 3600}},
            {"expires_in when expires_at is missing", json(pageSession({{"expires_at", kRemove}})), Expect{kNow + 3600}},
            {"the token's exp when neither is given",
             json(pageSession({{"expires_at", kRemove}, {"expires_in", kRemove}})), Expect{kNow + 7200}},
            {"no expiry at all",
             json(pageSession({{"expires_at", kRemove}, {"expires_in", kRemove}, {"access_token", "opaque"}})), std::nullopt},
            {"no user object: id and email from the token",
             json(pageSession({{"user", kRemove}})), Expect{kNow + 3600, "claims-user", "claims@vantrel.test"}},
            {"no email anywhere",
             json(pageSession({{"user", QJsonObject{{"id", "user-1"}}}, {"access_token", jwt({{"sub", "x"}})}})),
             Expect{kNow + 3600, "user-1", ""}},
            {"no user id anywhere", json(pageSession({{"user", kRemove}, {"access_token", "no-dots"}})), std::nullopt},
            {"the session under currentSession",
             json(QJsonObject{{"currentSession", pageSession({{"refresh_token", "inner"}})}, {"refresh_token", "outer"}}),
             Expect{kNow + 3600, "user-1", "demo@vantrel.test", "inner"}},
            {"the session under session", json(QJsonObject{{"session", pageSession()}, {"currentSession", QJsonValue()}}),
             Expect{kNow + 3600}},
            {"no access token", json(pageSession({{"access_token", kRemove}})), std::nullopt},
            {"not JSON", "{\"access_token\":", std::nullopt},
            {"a list, not an object", json(QJsonArray{pageSession()}), std::nullopt},
            // Broken entries are no session, however much else they carry.
            {"refresh token that is not text", json(pageSession({{"refresh_token", 12}})), std::nullopt},
            {"empty refresh token", json(pageSession({{"refresh_token", ""}})), std::nullopt},
            {"access token that is not text", json(pageSession({{"access_token", QJsonObject()}})), std::nullopt},
            // A member of another type counts as missing: the next source is read.
            {"expires_at as text: expires_in",
             json(pageSession({{"expires_at", QString::number(kNow + 3600)}, {"expires_in", 1800}})), Expect{kNow + 1800}},
            {"expires_in as text: the token's exp", json(pageSession({{"expires_at", kRemove}, {"expires_in", "3600"}})),
             Expect{kNow + 7200}},
            {"both as text: the token's exp",
             json(pageSession({{"expires_at", "soon"}, {"expires_in", "3600"}})), Expect{kNow + 7200}},
            {"both as text and no exp",
             json(pageSession({{"expires_at", "soon"}, {"expires_in", "3600"}, {"access_token", jwt({{"sub", "x"}})}})),
             std::nullopt},
            {"expiry before 2000", json(pageSession({{"expires_at", 900000000}})), std::nullopt},
            {"expiry after 2200", json(pageSession({{"expires_at", 9e10}})), std::nullopt},
            {"expires_in past any real range", json(pageSession({{"expires_at", kRemove}, {"expires_in", 1e300}})), std::nullopt},
            {"user that is not an object: id and email from the token", json(pageSession({{"user", "user-1"}})),
             Expect{kNow + 3600, "claims-user", "claims@vantrel.test"}},
            {"user that is a list", json(pageSession({{"user", QJsonArray{"user-1"}}})),
             Expect{kNow + 3600, "claims-user", "claims@vantrel.test"}},
            {"user id that is not text: the token's sub",
             json(pageSession({{"user", QJsonObject{{"id", 7}, {"email", "demo@vantrel.test"}}}})),
             Expect{kNow + 3600, "claims-user", "demo@vantrel.test"}},
            {"email that is not text: the token's email",
             json(pageSession({{"user", QJsonObject{{"id", "user-1"}, {"email", true}}}})),
             Expect{kNow + 3600, "user-1", "claims@vantrel.test"}},
            {"email that is not text, none in the token",
             json(pageSession({{"user", QJsonObject{{"id", "user-1"}, {"email", 5}}}, {"access_token", jwt({{"sub", "x"}})}})),
             Expect{kNow + 3600, "user-1", ""}},
            {"user id that is not text and no sub",
             json(pageSession({{"user", QJsonObject{{"id", 7}}}, {"access_token", jwt({{"exp", double(kNow)}})}})),
             std::nullopt},
            {"empty user id: the token's sub", json(pageSession({{"user", QJsonObject{{"id", ""}}}})),
             Expect{kNow + 3600, "claims-user", "claims@vantrel.test"}},
            {"empty user id and no sub", json(pageSession({{"user", QJsonObject{{"id", ""}}}, {"access_token", "opaque"}})),
             std::nullopt},
        };
        for (const Row &row : rows) {
            const auto got = readStoredSessionValue(row.raw);
            // Presence is compared first. A row where both sides are empty is then done and
            // skipped; past the skip both optionals hold a value, so the dereferences below are
            // valid.
            QVERIFY2(bool(got) == bool(row.expect), row.name);
            if (!got)
                continue;
            QVERIFY2(got->expiresAt == QDateTime::fromSecsSinceEpoch(row.expect->expiresAt, Qt::UTC),
                     qPrintable(QString::fromUtf8(row.name) + ": " + got->expiresAt.toString(Qt::ISODate)));
            QVERIFY2(got->userId == row.expect->userId, row.name);
            QVERIFY2(got->email == row.expect->email, row.name);
            QVERIFY2(got->refreshToken == row.expect->refresh, row.name);
            QVERIFY2(got->source == std::optional<QString>(QStringLiteral("web")), row.name);
        }
        // The access token is compared once, on the plain value: several rows replace the token,
        // and Expect has no field for it.
        const auto full = readStoredSessionValue(plain);
        QVERIFY(full);
        QCOMPARE(full->accessToken, jwt(kClaims));
    }

    // Values above 1e11 are taken as milliseconds and divided by 1000, the bound itself and
    // smaller ones as seconds. Present times lie far from the bound on both sides: kNow is about
    // 1.8e9 in seconds and 1.8e12 in milliseconds.
    void expiresAtUnits()
    {
        const QList<QPair<double, double>> rows = {
            {1e11, 1e11},                        // exactly the bound: seconds
            {1e11 + 1000, 1e8 + 1},              // above it: milliseconds
            {double(kNow), double(kNow)},
            {double(kNow) * 1000, double(kNow)},
        };
        for (const auto &[in, out] : rows)
            QCOMPARE(secondsFromExpiresAt(in), out);
    }

    // A token that cannot be read gives an empty object and no error, so a caller sees it the same
    // way as a token without claims.
    void tokenClaims()
    {
        // A payload whose base64url has both URL-safe letters and needs padding.
        const QJsonObject awkward{{"sub", "u>>>~~"}, {"n", 1}};
        const QString token = jwt(awkward);
        const QString payload = token.split(QLatin1Char('.'))[1];
        // With neither letter, or with a length that needs no padding, the unpadded row would also
        // pass for a decoder that knows just the standard alphabet or insists on full groups of
        // four.
        QVERIFY(payload.contains(QLatin1Char('-')) || payload.contains(QLatin1Char('_')));
        QVERIFY(payload.size() % 4 != 0);

        struct Row {
            const char *name;
            QString token;
            QJsonObject claims;
        };
        // The payload is the second piece that is not empty. ".." before the token makes five
        // pieces, two of them empty; dropping these puts header, payload and signature back in
        // their places. "abc." has one piece left and so no payload. A payload that decodes to a
        // list or to plain text gives no claims either.
        const QList<Row> rows = {
            {"unpadded base64url", token, awkward},
            {"empty pieces dropped", QStringLiteral("..") + token, awkward},
            {"no point", QStringLiteral("abc"), {}},
            {"one piece only", QStringLiteral("abc."), {}},
            {"payload not base64", QStringLiteral("a.@@@@.c"), {}},
            {"payload not JSON", QStringLiteral("a.") + base64url("nope") + QStringLiteral(".c"), {}},
            {"payload a list", QStringLiteral("a.") + base64url("[1]") + QStringLiteral(".c"), {}},
        };
        for (const Row &row : rows)
            QVERIFY2(jwtClaims(row.token) == row.claims, row.name);
    }

    // A dump is a JSON list of objects with key and value, where the value is again JSON, as text.
    // The usable sessions differ in their refresh token, which shows the entry that was chosen.
    void storageDumps()
    {
        const auto entry = [](const QJsonValue &key, const QJsonValue &value) {
            QJsonObject e;
            if (!key.isUndefined())
                e.insert("key", key);
            if (!value.isUndefined())
                e.insert("value", value);
            return e;
        };
        const QString web = json(pageSession({{"refresh_token", "from-web"}}));
        const QString passkey = json(pageSession({{"refresh_token", "from-passkey"}}));
        const QString other = json(pageSession({{"refresh_token", "from-other"}}));
        const QString broken = json(pageSession({{"access_token", kRemove}}));
        const QString sb = QStringLiteral("sb-localhost-auth-token");
        const QString pk = QStringLiteral("vantrel-passkey-pilot-session");

        struct Row {
            const char *name;
            QString dump;
            std::optional<QString> refresh;
        };
        // Entries with an sb- key come first, in the dump's order, then the others. An entry that
        // gives no session is passed over. An element that is not an object is treated otherwise:
        // it voids the whole dump, even when a usable entry stands before it.
        const QList<Row> rows = {
            {"empty storage", "[]", std::nullopt},
            {"sb- entry before the passkey entry that comes first",
             json(QJsonArray{entry(pk, passkey), entry(sb, web)}), "from-web"},
            {"passkey entry when the sb- entry is unusable", json(QJsonArray{entry(sb, broken), entry(pk, passkey)}),
             "from-passkey"},
            {"among sb- entries, the dump's order", json(QJsonArray{entry("sb-a-auth-token", other), entry(sb, web)}),
             "from-other"},
            {"entries without a text key after the sb- ones", json(QJsonArray{entry(7, other), entry(sb, web)}), "from-web"},
            {"empty object and non-text value skipped",
             json(QJsonArray{QJsonObject(), entry(sb, 5), entry(pk, passkey)}), "from-passkey"},
            {"nothing usable", json(QJsonArray{entry(sb, broken), entry(pk, kRemove)}), std::nullopt},
            {"an element that is not an object", json(QJsonArray{entry(sb, web), 1}), std::nullopt},
            {"not a list", json(entry(sb, web)), std::nullopt},
            {"not JSON", "[{", std::nullopt},
        };
        for (const Row &row : rows) {
            const auto got = sessionFromStorageDump(row.dump);
            QVERIFY2((got ? std::optional(got->refreshToken) : std::nullopt) == row.refresh, row.name);
        }
    }

    // Each row hands one body and its frame's origin to an exchange and looks at both callbacks,
    // so a message of one kind that set off the other kind would fail too.
    void bridgeMessages()
    {
        const QJsonObject reveal{{"v", 1}, {"organizationId", "org-1"}, {"type", "showInFinder"}, {"itemId", "item-1"}};
        const QJsonObject location{{"v", 1}, {"organizationId", "org-1"}, {"type", "filesLocation"}, {"folderId", "f-1"}};
        // Takes the object by value, so reveal and location stay as they are for the next row.
        // Undefined removes the member, whereas Null stores a JSON null; two of the filesLocation
        // rows need that difference.
        const auto with = [](QJsonObject o, const QString &key, const QJsonValue &value) {
            if (value.isUndefined())
                o.remove(key);
            else
                o.insert(key, value);
            return o;
        };
        using Location = std::optional<QPair<QString, std::optional<QString>>>;
        using Reveal = std::optional<QPair<QString, QString>>;
        struct Row {
            const char *name;
            QJsonValue body;
            QString origin; // the sending frame's origin
            Reveal revealed;
            Location located;
        };
        // The rows that refuse plain http rest on this: a service page needs the web base URL's
        // scheme.
        QCOMPARE(webBaseURL().scheme(), QStringLiteral("https"));
        const QString host = QStringLiteral("https://localhost:54322");
        const Reveal revealed = QPair<QString, QString>("org-1", "item-1");
        // There are two levels of absence. An empty Location means that no message was taken,
        // while a Location whose second part is empty means the organization's root folder.
        const Location root = QPair<QString, std::optional<QString>>("org-1", std::nullopt);
        // The host must equal the domain or end in a point and the domain: app.localhost passes,
        // evillocalhost does not. A wrong itemId drops the message, but a wrong folderId still
        // reports the organization, without a folder. Identifiers with path parts such as "../x"
        // count as wrong in both.
        const QList<Row> rows = {
            {"showInFinder from the service", reveal, host, revealed, {}},
            {"from a host under the service", reveal, "https://app.localhost", revealed, {}},
            {"from another origin", reveal, "https://127.0.0.1", {}, {}},
            {"from a host that only ends the same way", reveal, "https://evillocalhost", {}, {}},
            {"from plain http on the service's host", reveal, "http://localhost:54322", {}, {}},
            {"from another scheme on the service's host", reveal, "ftp://localhost", {}, {}},
            {"no origin", reveal, "", {}, {}},
            {"an opaque origin", reveal, "null", {}, {}},
            {"body not an object", QJsonArray{reveal}, host, {}, {}},
            {"v 2", with(reveal, "v", 2), host, {}, {}},
            {"v as the text 1", with(reveal, "v", "1"), host, {}, {}},
            {"v missing", with(reveal, "v", QJsonValue::Undefined), host, {}, {}},
            {"organization not text", with(reveal, "organizationId", 5), host, {}, {}},
            {"organization empty", with(reveal, "organizationId", ""), host, {}, {}},
            {"organization naming a path", with(reveal, "organizationId", "../../etc"), host, {}, {}},
            {"type not text", with(reveal, "type", 1), host, {}, {}},
            {"unknown type", with(reveal, "type", "openPath"), host, {}, {}},
            {"showInFinder without itemId", with(reveal, "itemId", QJsonValue::Undefined), host, {}, {}},
            {"itemId not text", with(reveal, "itemId", QJsonObject()), host, {}, {}},
            {"itemId naming a path", with(reveal, "itemId", "a/../../b"), host, {}, {}},
            {"filesLocation with a folder", location, host, {}, QPair<QString, std::optional<QString>>("org-1", "f-1")},
            {"filesLocation with folderId null: the root", with(location, "folderId", QJsonValue::Null), host, {},
             QPair<QString, std::optional<QString>>("org-1", std::nullopt)},
            {"filesLocation without folderId: the root", with(location, "folderId", QJsonValue::Undefined), host, {},
             QPair<QString, std::optional<QString>>("org-1", std::nullopt)},
            // A folder id that cannot name a folder means the root, so no later drop goes into the
            // folder reported before.
            {"filesLocation with folderId of another type: the root", with(location, "folderId", 3), host, {}, root},
            {"filesLocation with folderId an object: the root", with(location, "folderId", QJsonObject()), host, {}, root},
            {"filesLocation with folderId true: the root", with(location, "folderId", true), host, {}, root},
            {"filesLocation with folderId empty: the root", with(location, "folderId", ""), host, {}, root},
            {"filesLocation with folderId naming a path: the root", with(location, "folderId", "../x"), host, {}, root},
            {"filesLocation from another origin", location, "https://127.0.0.1", {}, {}},
            {"filesLocation from plain http", location, "http://localhost", {}, {}},
        };
        for (const Row &row : rows) {
            // A new exchange for each row, so nothing a row did reaches the next one. These
            // messages need no page, hence the null pointers.
            WebSessionExchange exchange(nullptr, nullptr, {});
            Reveal gotReveal;
            Location gotLocation;
            exchange.onShowInFinder = [&](QString org, QString item) { gotReveal = QPair(org, item); };
            exchange.onFilesLocation = [&](QString org, std::optional<QString> folder) { gotLocation = QPair(org, folder); };
            exchange.handleBridgeMessage(row.body, QUrl(row.origin));
            // The reveal runs on a later turn; a marker posted after it runs after it.
            bool settled = false;
            postTo(&exchange, [&settled] { settled = true; });
            // Runs the event loop until the marker has come, so a row that expects nothing also
            // waits long enough for a late reveal to show.
            QTRY_VERIFY(settled);
            QVERIFY2(gotReveal == row.revealed, row.name);
            QVERIFY2(gotLocation == row.located, row.name);
        }
    }
};

VT_TEST_MAIN(TstWebSessionRules)
#include "tst_web_session_rules.moc"

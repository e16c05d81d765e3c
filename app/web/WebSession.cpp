/*
 * Moves the sign-in between the web page's localStorage and the app, and filters the messages the
 * page posts. Reading runs a dump script through evaluate(), whose JSON goes to
 * sessionFromStorageDump() and, entry by entry, to readStoredSessionValue(). Writing goes the
 * other way: writeSessionToPage() patches matching entries by script and pushSession() then
 * reloads the page, or defers that. Page scripts are wrapped by guarded(), so a thrown error comes
 * back as no answer. What the page supplies is checked for type and form before it is used, and a
 * failed check ends in an empty result or a dropped message.
 */
#include "web/WebSession.h"

#include "fileprovider/Await.h"
#include "async/Clock.h"
#include "async/ThreadAnchor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace vt {

namespace {

const QString kBase64Prefix = QStringLiteral("base64-");

// An expiry outside these years is not a session anyone was given (2000-01-01, 2200-01-01).
constexpr double kEarliestExpiry = 946684800.0;
// Both limits are themselves accepted.
constexpr double kLatestExpiry = 7258118400.0;

// Every script runs as a function body inside this guard, so that a thrown error is told
// apart from an answer: {ok: true, value} or {ok: false} comes back.
QString guarded(const QString &body)
{
    return QStringLiteral("(function () {\n  try {\n    return { ok: true, value: (function () {\n") + body
           + QStringLiteral("\n    })() };\n  } catch (e) {\n    return { ok: false };\n  }\n})()");
}

// Lists the matching entries as a JSON text instead of an object, so that one string crosses from
// the page and the parsing is done here. If storage throws midway, the entries gathered so far are
// returned.
const QString kDumpScript = QStringLiteral(R"JS(
const out = [];
try {
  const pattern = /^sb-.+-auth-token$/;
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key !== null && (pattern.test(key) || key === 'vantrel-passkey-pilot-session'))
      out.push({ key: key, value: localStorage.getItem(key) });
  }
} catch (e) {
}
return JSON.stringify(out);
)JS");

// Expects `args` (oldRefresh, access, refresh, expiresAt, expiresIn) declared before it.
const QString kUpdateScript = QStringLiteral(R"JS(
const pattern = /^sb-.+-auth-token$/;
const inner = (o) => (o.currentSession && typeof o.currentSession === 'object') ? o.currentSession
                   : (o.session && typeof o.session === 'object') ? o.session : o;
let updated = false;
try {
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key === null || !pattern.test(key))
      continue;
    const raw = localStorage.getItem(key);
    if (!raw || raw.startsWith('base64-'))
      continue;
    const outer = JSON.parse(raw);
    const s = outer && typeof outer === 'object' ? inner(outer) : null;
    if (!s || s.refresh_token !== args.oldRefresh)
      continue;
    s.access_token = args.access;
    s.refresh_token = args.refresh;
    s.expires_at = args.expiresAt;
    s.expires_in = args.expiresIn;
    localStorage.setItem(key, JSON.stringify(outer));
    updated = true;
  }
} catch (e) {
}
return updated;
)JS");

// Looks at the focused element of the top document; a page with nothing focused counts as not
// editing.
const QString kEditingScript = QStringLiteral(R"JS(
const e = document.activeElement;
if (!e)
  return false;
const tag = String(e.tagName || '').toLowerCase();
return tag === 'input' || tag === 'textarea' || tag === 'select' || e.isContentEditable === true;
)JS");

const QString kOnlineScript = QStringLiteral("return navigator.onLine;");

bool isBase64Letter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
           || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') || c == QLatin1Char('/');
}

// Standard base64 with nothing tolerated: padding to a multiple of four, no white space, no
// URL-safe letters.
std::optional<QByteArray> strictBase64(QStringView text)
{
    // "QUJD" has four letters and goes on; "QUI" has three and fails here, although a lenient
    // decoder would take it.
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('=')) {
            // Padding may stand only in the last two places: "QQ==" passes, "Q===" fails at its
            // second character.
            if (i < text.size() - 2)
                return std::nullopt;
            ++padding;
        } else if (padding > 0 || !isBase64Letter(c)) {
            // A letter after padding ends it too, as in "QQ=A".
            return std::nullopt;
        }
    }
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error; otherwise the decoder would hold it
    // back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder converts only when its result becomes a QString, so hasError() means something
    // only after this line.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> nonEmptyText(const QJsonValue &v)
{
    if (v.isString() && !v.toString().isEmpty())
        return v.toString();
    return std::nullopt;
}

// Ids from the page name drive items, never paths.
bool plausibleId(const QString &id)
{
    // The two dot names contain no separator and would pass the letter check below, so they are
    // ruled out by hand.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    return std::none_of(id.cbegin(), id.cend(), [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control;
    });
}

// Only a real boolean counts. A missing answer, a number or the text "true" does not, so callers
// can read the value without a conversion deciding for them.
bool isBool(const std::optional<QVariant> &v) { return v && v->typeId() == QMetaType::Bool; }

} // namespace

QJsonObject jwtClaims(const QString &token)
{
    // Empty pieces are dropped, so a token with an empty signature, "header.payload.", still
    // yields its two pieces.
    const QStringList pieces = token.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return {};
    QString payload = pieces[1];
    // JWTs use the URL-safe alphabet without padding, which strictBase64() refuses, so the payload
    // is brought to the standard form first.
    payload.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    // A payload of 6 letters gets two "=". One of 5 gets three, which strictBase64() then rejects,
    // as no base64 text has that length.
    while (payload.size() % 4 != 0)
        payload.append(QLatin1Char('='));
    const auto bytes = strictBase64(payload);
    if (!bytes)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// 1700000000 is returned as it is; 1700000000000 is above 1e11 and becomes 1700000000.
double secondsFromExpiresAt(double expiresAt) { return expiresAt > 1e11 ? expiresAt / 1000.0 : expiresAt; }

std::optional<StoredSession> readStoredSessionValue(const QString &raw)
{
    // If either decoding step fails, the text keeps its "base64-" prefix, which is not JSON, so
    // the parse below turns it down.
    QString text = raw;
    if (raw.startsWith(kBase64Prefix)) {
        if (const auto bytes = strictBase64(QStringView(raw).mid(kBase64Prefix.size())))
            if (const auto decoded = strictUtf8(*bytes))
                text = *decoded;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject top = doc.object();
    const QJsonValue current = top.value(QLatin1String("currentSession"));
    const QJsonValue nested = top.value(QLatin1String("session"));
    // The session may sit under "currentSession", under "session" or at the top, tried in that
    // order. kUpdateScript looks in the same order, so reading and writing meet the same object.
    const QJsonObject s = current.isObject() ? current.toObject() : nested.isObject() ? nested.toObject() : top;

    const auto access = nonEmptyText(s.value(QLatin1String("access_token")));
    const auto refresh = nonEmptyText(s.value(QLatin1String("refresh_token")));
    if (!access || !refresh)
        return std::nullopt;
    // An access token that is no JWT gives an empty object here. The lookups below then find
    // nothing, and the session can still be complete from its own members.
    const QJsonObject claims = jwtClaims(*access);

    // A member of another type counts as missing, and the next source is read.
    const QJsonValue userValue = s.value(QLatin1String("user"));
    const QJsonObject user = userValue.isObject() ? userValue.toObject() : QJsonObject();
    const QJsonValue userEmail = user.value(QLatin1String("email"));

    // An empty id names nobody: no session is bound to it.
    auto id = nonEmptyText(user.value(QLatin1String("id")));
    if (!id)
        id = nonEmptyText(claims.value(QLatin1String("sub")));
    if (!id)
        return std::nullopt;

    const QJsonValue expiresAt = s.value(QLatin1String("expires_at"));
    const QJsonValue expiresIn = s.value(QLatin1String("expires_in"));
    const QJsonValue exp = claims.value(QLatin1String("exp"));
    // The first source holding a number decides: "expires_at", then "expires_in" counted from now
    // (3600 means an hour from this moment), then the token's "exp". A number out of range is not
    // replaced by the next source; it rejects the session.
    double seconds = 0;
    if (expiresAt.isDouble())
        seconds = secondsFromExpiresAt(expiresAt.toDouble());
    else if (expiresIn.isDouble())
        seconds = double(Clock::shared().now().toMSecsSinceEpoch()) / 1000.0 + expiresIn.toDouble();
    else if (exp.isDouble())
        seconds = exp.toDouble();
    else
        return std::nullopt;
    // Besides refusing odd dates, this keeps the value finite and small enough for the conversion
    // to whole milliseconds below.
    if (!std::isfinite(seconds) || seconds < kEarliestExpiry || seconds > kLatestExpiry)
        return std::nullopt;

    StoredSession session;
    session.accessToken = *access;
    session.refreshToken = *refresh;
    // Rounded to milliseconds, so that a fraction survives: 1700000000.5 becomes 1700000000500.
    session.expiresAt = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
    session.userId = *id;
    // The email is optional: without one in either place the session is still returned, unlike a
    // session without an id or tokens.
    if (userEmail.isString())
        session.email = userEmail.toString();
    else if (claims.value(QLatin1String("email")).isString())
        session.email = claims.value(QLatin1String("email")).toString();
    session.source = QStringLiteral("web");
    return session;
}

std::optional<StoredSession> sessionFromStorageDump(const QString &dump)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(dump.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<QJsonObject> entries;
    for (const QJsonValue &v : doc.array()) {
        // One element that is no object discards the whole list, whereas an object with unusable
        // members is only passed over further down.
        if (!v.isObject())
            return std::nullopt;
        entries.append(v.toObject());
    }
    // Stable, so entries keep the page's order within each group: passkey, sb-a, sb-b becomes
    // sb-a, sb-b, passkey.
    std::stable_partition(entries.begin(), entries.end(), [](const QJsonObject &e) {
        const QJsonValue key = e.value(QLatin1String("key"));
        return key.isString() && key.toString().startsWith(QLatin1String("sb-"));
    });
    // The first entry that reads as a session wins; a damaged "sb-" entry does not hide a good one
    // behind it.
    for (const QJsonObject &e : entries) {
        const QJsonValue value = e.value(QLatin1String("value"));
        if (e.isEmpty() || !value.isString())
            continue;
        if (auto session = readStoredSessionValue(value.toString()))
            return session;
    }
    return std::nullopt;
}

// --- WebSessionExchange ---

WebSessionExchange::WebSessionExchange(QWebEngineView *view, QWidget *window, std::function<void()> deferReload,
                                       QObject *parent)
    : QObject(parent), m_view(view), m_window(window), m_deferReload(std::move(deferReload))
{
}

// Checked before a script is run for the session or the online state, so that neither is asked of
// a foreign page. The view is a guarded pointer and may already be null.
bool WebSessionExchange::pageReady() const
{
    if (!m_view)
        return false;
    return isServiceURL(m_view->url());
}

// Every awaited task and awaiter is made in its own statement first (GCC 12 destroys
// temporaries of a co_await full-expression twice), and `this` is checked after every wait:
// the window may close while the page answers.

QCoro::Task<std::optional<QVariant>> WebSessionExchange::evaluate(QString script)
{
    // Once the answer is there, only locals are used, so this coroutine needs no check of `this`
    // after its wait.
    QWebEnginePage *page = m_view ? m_view->page() : nullptr;
    if (!page)
        co_return std::nullopt;
    // The engine calls back once, also with an empty value when the page goes away first.
    auto call = fp::awaitCompletion<QVariant>([page, text = guarded(script)](std::function<void(QVariant)> done) {
        page->runJavaScript(text, QWebEngineScript::MainWorld, [done](const QVariant &value) { done(value); });
    });
    const QVariant answer = co_await call;
    // The guard script returns an object in both of its branches, so anything but a map means that
    // no script answered.
    if (answer.typeId() != QMetaType::QVariantMap)
        co_return std::nullopt;
    const QVariantMap result = answer.toMap();
    const QVariant ok = result.value(QStringLiteral("ok"));
    if (ok.typeId() != QMetaType::Bool || !ok.toBool())
        co_return std::nullopt;
    // A script that ran but returned nothing gives a set optional around an empty variant, which
    // differs from none. Callers therefore check the type as well.
    co_return result.value(QStringLiteral("value"));
}

QCoro::Task<WebSessionRead> WebSessionExchange::readWebSession()
{
    // A default WebSessionRead is of the kind `unavailable`: the page could not be asked, which
    // says nothing about whether someone is signed in.
    if (!pageReady())
        co_return WebSessionRead{};
    auto dumping = evaluate(kDumpScript);
    const std::optional<QVariant> dump = co_await dumping;
    if (!dump || dump->typeId() != QMetaType::QString)
        co_return WebSessionRead{};
    auto session = sessionFromStorageDump(dump->toString());
    // The page did answer, but no entry held a usable session; only this case is reported as
    // signed out.
    if (!session)
        co_return WebSessionRead{WebSessionRead::signedOut, std::nullopt};
    co_return WebSessionRead{WebSessionRead::found, std::move(session)};
}

QCoro::Task<bool> WebSessionExchange::writeSessionToPage(StoredSession session, QString previousRefreshToken)
{
    if (!pageReady())
        co_return false;
    // Whole seconds left, so 90500 ms gives 90. A session already expired gives a value below 1
    // and is written as 0, never as a negative lifetime.
    const qint64 left = Clock::shared().now().msecsTo(session.expiresAt) / 1000;
    const QJsonObject args{
        {QStringLiteral("oldRefresh"), previousRefreshToken},
        {QStringLiteral("access"), session.accessToken},
        {QStringLiteral("refresh"), session.refreshToken},
        {QStringLiteral("expiresAt"), session.expiresAt.toMSecsSinceEpoch() / 1000},
        {QStringLiteral("expiresIn"), left < 1 ? 0 : left},
    };
    // A JSON literal is a script expression; the two line separators JSON allows in strings
    // are escaped all the same.
    QString literal = QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
    literal.replace(QChar(0x2028), QLatin1String("\\u2028")).replace(QChar(0x2029), QLatin1String("\\u2029"));
    // The script body reads `args`, so the declaration goes in front of it. It changes only
    // entries whose refresh token equals `previousRefreshToken`: if the page has moved on to
    // another session, nothing is overwritten and the answer is false. Entries with the "base64-"
    // prefix are skipped.
    auto updating = evaluate(QStringLiteral("const args = ") + literal + QStringLiteral(";\n") + kUpdateScript);
    const std::optional<QVariant> updated = co_await updating;
    co_return isBool(updated) && updated->toBool();
}

QCoro::Task<void> WebSessionExchange::pushSession(StoredSession session, QString previousRefreshToken)
{
    // Taken before the first wait, because `this` may be gone when the coroutine resumes. The
    // session and the token arrive by value for the same reason: the caller's copies need not
    // last.
    QPointer<WebSessionExchange> self(this);
    auto writing = writeSessionToPage(std::move(session), std::move(previousRefreshToken));
    const bool updated = co_await writing;
    // Nothing was rewritten, so the page has nothing new to load and is left alone.
    if (!updated || !self)
        co_return;
    auto asking = evaluate(kEditingScript);
    const std::optional<QVariant> editing = co_await asking;
    if (!self || !m_view)
        co_return;
    // Reloading under the user's fingers would lose what they type; the window reloads when
    // it is active again.
    if (isBool(editing) && editing->toBool() && m_window && m_window->isActiveWindow()) {
        if (m_deferReload)
            m_deferReload();
        co_return;
    }
    // Reached when no field has the focus, when the window is not the active one, or when the page
    // gave no answer about editing.
    m_view->reload();
}

QCoro::Task<bool> WebSessionExchange::isWebOnline()
{
    // False also stands for "cannot tell": a page that is loading, foreign or silent is reported
    // like one that is offline.
    if (!pageReady() || m_view->page()->isLoading())
        co_return false;
    auto asking = evaluate(kOnlineScript);
    const std::optional<QVariant> online = co_await asking;
    co_return isBool(online) && online->toBool();
}

// Checks run from the sender inwards: origin, shape, version, organization, then the members of
// the given type. A message of an unknown type passes the common checks and then matches neither
// branch, so it has no effect.
void WebSessionExchange::handleBridgeMessage(const QJsonValue &body, const QUrl &origin)
{
    if (!isServiceURL(origin) || !body.isObject())
        return;
    const QJsonObject message = body.toObject();
    const QJsonValue v = message.value(QLatin1String("v"));
    // The version must be the number 1; the text "1" is refused.
    if (!v.isDouble() || v.toDouble() != 1.0)
        return;
    const auto organization = nonEmptyText(message.value(QLatin1String("organizationId")));
    const QJsonValue type = message.value(QLatin1String("type"));
    if (!organization || !plausibleId(*organization) || !type.isString())
        return;
    if (type.toString() == QLatin1String("showInFinder")) {
        const auto item = nonEmptyText(message.value(QLatin1String("itemId")));
        if (!item || !plausibleId(*item))
            return;
        QPointer<WebSessionExchange> self(this);
        // The callback is not called here but handed to postTo() behind a guarded pointer, and
        // both the exchange and the callback are looked at again when it runs. The files location
        // below is applied at once instead, so a drop that follows finds the new folder.
        postTo(this, [self, org = *organization, id = *item] {
            if (self && self->onShowInFinder)
                self->onShowInFinder(org, id);
        });
    } else if (type.toString() == QLatin1String("filesLocation")) {
        // Anything but a usable id means the organization's root: the previous folder must not
        // stay the target of drops.
        std::optional<QString> folder = nonEmptyText(message.value(QLatin1String("folderId")));
        // A folder id such as "a/b" is treated like a missing one and gives the root, while an
        // unusable item id above drops its message.
        if (folder && !plausibleId(*folder))
            folder.reset();
        if (onFilesLocation)
            onFilesLocation(*organization, folder);
    }
}

} // namespace vt

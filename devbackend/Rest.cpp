/*
 * Answers the REST paths: restEndpoint routes by path and method, userRoles turns a query string
 * into one SQL statement over the caller's roles, and storageSummary reports an organization's
 * amounts. Both handlers call verifyCaller first and hand a failure to restRefusal. In userRoles
 * the select text is parsed into a Field tree, checked against fixed column lists, and later used
 * to shape each row; filters and order become SQL with fixed column names and bound values. The
 * parsing helpers leave by throwing Refused, so they have to be called inside the try block of
 * userRoles.
 */
#include "devbackend/DevBackend.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace vt::devbackend {

namespace {

// A REST refusal the way the platform's clients read it.
HttpResponse pgError(int status, const QString &code, const QString &message, const QJsonValue &details = QJsonValue::Null,
                     const QJsonValue &hint = QJsonValue::Null)
{
    HttpResponse r = HttpResponse::json(status, QJsonObject{{QStringLiteral("code"), code},
                                                            {QStringLiteral("details"), details},
                                                            {QStringLiteral("hint"), hint},
                                                            {QStringLiteral("message"), message}});
    // Overwrites the first header's value, which relies on HttpResponse::json putting the content
    // type first.
    r.headers.first().second = "application/json; charset=utf-8";
    return r;
}

// Carries a finished answer up through the nested parsers; the catch in userRoles returns it as it
// is.
struct Refused {
    HttpResponse response;
};

[[noreturn]] void refuseParse(const QString &what, const QString &text, const QString &details)
{
    throw Refused{pgError(400, QStringLiteral("PGRST100"),
                          QStringLiteral("\"failed to parse %1 parameter (%2)\"").arg(what, text), details)};
}

// One entry of a select: a column (maybe renamed), "*", or an embedded relation with its own list.
struct Field {
    QString alias;
    QString name;
    bool embed = false;
    QList<Field> inner;
};

const QRegularExpression &identifier()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return re;
}

// Splits text at its top-level commas, then reads each piece as alias:name or alias:name(inner).
// Nested lists recurse with whole unchanged, so that an error quotes the full select the client
// sent.
QList<Field> parseSelect(const QString &text, const QString &whole)
{
    QList<Field> out;
    QStringList pieces;
    int depth = 0;
    QString piece;
    for (const QChar c : text) {
        // The depth keeps commas inside parentheses within their piece:
        // "role,organizations(id,name)" yields two pieces, not three. Going below zero stops at
        // once, since ")(" would otherwise balance to zero at the end.
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')') && --depth < 0)
            refuseParse(QStringLiteral("select"), whole, QStringLiteral("unexpected \")\""));
        if (c == QLatin1Char(',') && depth == 0) {
            pieces.append(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (depth != 0)
        refuseParse(QStringLiteral("select"), whole, QStringLiteral("unexpected end of input expecting \",\" or \")\""));
    // The last piece has no comma after it. It is added even when empty, so "role," is refused
    // below for its missing field name.
    pieces.append(piece);
    for (QString p : pieces) {
        p = p.trimmed();
        Field f;
        const qsizetype open = p.indexOf(QLatin1Char('('));
        QString head = open < 0 ? p : p.left(open).trimmed();
        if (open >= 0) {
            if (!p.endsWith(QLatin1Char(')')))
                refuseParse(QStringLiteral("select"), whole, QStringLiteral("unexpected text after \")\""));
            f.embed = true;
            // The indexes drop both parentheses: "organizations(id,name)" has open 13 and size 22,
            // so mid(14, 7) gives "id,name".
            f.inner = parseSelect(p.mid(open + 1, p.size() - open - 2), whole);
            head = head.section(QLatin1Char('!'), 0, 0); // a relationship hint changes nothing here
        }
        // "org:organizations!inner(id)" arrives here as "org:organizations" and splits into alias
        // org and name organizations.
        const qsizetype colon = head.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            f.alias = head.left(colon).trimmed();
            head = head.mid(colon + 1).trimmed();
            if (!identifier().match(f.alias).hasMatch())
                refuseParse(QStringLiteral("select"), whole, QStringLiteral("unexpected \":\""));
        }
        if (head != QLatin1String("*") && !identifier().match(head).hasMatch())
            refuseParse(QStringLiteral("select"), whole,
                        head.isEmpty() ? QStringLiteral("unexpected \",\" expecting field name")
                                       : QStringLiteral("unexpected \"%1\"").arg(head));
        f.name = head;
        out.append(f);
    }
    return out;
}

// The table: one row per role, with the organization it names.
const QStringList &roleColumns()
{
    // These names also go into SQL text through columnSql, so an entry must be a real column of
    // user_roles. A new entry must also be selected in userRoles, since rowJson reads it from the
    // row by name.
    static const QStringList c = {QStringLiteral("organization_id"), QStringLiteral("user_id"), QStringLiteral("role")};
    return c;
}
const QStringList &orgColumns()
{
    // rowJson reads these with an org_ prefix, which is why userRoles selects o.id AS org_id and
    // o.name AS org_name.
    static const QStringList c = {QStringLiteral("id"), QStringLiteral("name")};
    return c;
}
const QString kRelation = QStringLiteral("organizations");

// Runs before the query, so an unknown column ends in an error answer instead of an empty value
// from rowJson. Only organizations can be embedded, and only one level deep.
void checkFields(const QList<Field> &fields, bool embedded)
{
    const QStringList &columns = embedded ? orgColumns() : roleColumns();
    const QString table = embedded ? kRelation : QStringLiteral("user_roles");
    for (const Field &f : fields) {
        if (f.embed && (embedded || f.name != kRelation))
            throw Refused{pgError(400, QStringLiteral("PGRST200"),
                                  QStringLiteral("Could not find a relationship between '%1' and '%2' in the schema cache")
                                      .arg(table, f.name))};
        if (f.embed)
            checkFields(f.inner, true);
        else if (f.name != QLatin1String("*") && !columns.contains(f.name))
            throw Refused{pgError(400, QStringLiteral("42703"), QStringLiteral("column %1.%2 does not exist").arg(table, f.name))};
    }
}

// Both levels read from the same joined row, the embedded one through the org_ prefix. A repeated
// output key keeps the last value, and an alias on "*" has no effect.
QJsonObject rowJson(const QList<Field> &fields, const Row &row, bool embedded)
{
    QJsonObject o;
    const QString prefix = embedded ? QStringLiteral("org_") : QString();
    for (const Field &f : fields) {
        if (f.embed) {
            o.insert(f.alias.isEmpty() ? f.name : f.alias, rowJson(f.inner, row, true));
        } else if (f.name == QLatin1String("*")) {
            for (const QString &c : embedded ? orgColumns() : roleColumns())
                o.insert(c, row.value(prefix + c).toString());
        } else {
            o.insert(f.alias.isEmpty() ? f.name : f.alias, row.value(prefix + f.name).toString());
        }
    }
    return o;
}

// The result is pasted into SQL, so this returns only fixed names and refuses the rest.
// "organizations(name)" is the one embedded column that can be filtered or ordered by.
QString columnSql(const QString &column)
{
    if (roleColumns().contains(column))
        return QStringLiteral("r.") + column; // one of a fixed list
    if (column == QLatin1String("organizations(name)"))
        return QStringLiteral("o.name");
    throw Refused{pgError(400, QStringLiteral("42703"), QStringLiteral("column user_roles.%1 does not exist").arg(column))};
}

// Empty text, text that is no number and values beyond qint64 fail the conversion and are refused
// like a negative one.
qint64 count(const QString &what, const QString &text)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (!ok || n < 0)
        refuseParse(what, text, QStringLiteral("expecting a non-negative integer"));
    return n;
}

} // namespace

HttpResponse DevBackend::restRefusal(Refusal why)
{
    HttpResponse r;
    // The two cases without a token return from inside the switch; the others share the
    // invalid_token header built below from their message.
    switch (why) {
    case Refusal::NoApiKey:
        return pgError(401, QStringLiteral("PGRST302"), QStringLiteral("No API key found in request"), QJsonValue::Null,
                       QStringLiteral("No `apikey` request header or url param was found."));
    case Refusal::NoBearer:
        r = pgError(401, QStringLiteral("PGRST302"), QStringLiteral("Anonymous access is disabled"));
        return r.withHeader("WWW-Authenticate", "Bearer");
    case Refusal::BadToken:
        r = pgError(401, QStringLiteral("PGRST301"), QStringLiteral("JWT cryptographic operation failed"));
        break;
    case Refusal::Expired:
        r = pgError(401, QStringLiteral("PGRST303"), QStringLiteral("JWT expired"));
        break;
    case Refusal::SessionGone:
        r = pgError(401, QStringLiteral("PGRST303"), QStringLiteral("JWT session ended"),
                    QStringLiteral("Session from session_id claim in JWT does not exist"));
        break;
    case Refusal::UserGone:
        r = pgError(401, QStringLiteral("PGRST303"), QStringLiteral("JWT user not found"),
                    QStringLiteral("User from sub claim in JWT does not exist"));
        break;
    }
    // Read back from the body so the header and the JSON carry the same text. The messages above
    // hold no quotation mark, which would end the quoted header value early.
    const QByteArray message = QJsonDocument::fromJson(r.body).object().value(QLatin1String("message")).toString().toUtf8();
    return r.withHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + message + '"');
}

HttpResponse DevBackend::restEndpoint(const HttpRequest &request)
{
    // Cuts by length without testing the prefix, so callers must route only paths under rest/v1/
    // here.
    const QString path = request.path.mid(QStringLiteral("rest/v1/").size());
    const bool read = request.method == "GET" || request.method == "HEAD";
    if (path == QLatin1String("user_roles") && read)
        return userRoles(request);
    if (path == QLatin1String("rpc/get_file_storage_summary_v2") && request.method == "POST")
        return storageSummary(request);
    if (path == QLatin1String("user_roles"))
        return pgError(403, QStringLiteral("42501"), QStringLiteral("permission denied for table user_roles"));
    if (path.startsWith(QLatin1String("rpc/")))
        return pgError(404, QStringLiteral("PGRST202"),
                       QStringLiteral("Could not find the function public.%1 in the schema cache").arg(path.mid(4)));
    return pgError(404, QStringLiteral("PGRST205"), QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(path));
}

// The organization list, and the common read surface the platform's REST clients build on it:
// select with embedding, eq/neq/in filters, order, limit and offset (or a Range header), exact
// counts in Content-Range, HEAD, and the single-object form. Rows are always the caller's own.
HttpResponse DevBackend::userRoles(const HttpRequest &request)
{
    Refusal why;
    const auto caller = verifyCaller(request, &why);
    if (!caller)
        return restRefusal(why);
    try {
        const QString selectText = request.query.queryItemValue(QStringLiteral("select"), QUrl::FullyDecoded);
        const QList<Field> fields = parseSelect(selectText.isEmpty() ? QStringLiteral("*") : selectText,
                                                selectText.isEmpty() ? QStringLiteral("*") : selectText);
        checkFields(fields, false);

        // The owner condition comes first and is fixed; filters are added with AND, so they can
        // only narrow the caller's own rows. Binds must be appended in the order of the question
        // marks, starting with the user id.
        QString sql = QStringLiteral("SELECT r.organization_id, r.user_id, r.role, o.id AS org_id, o.name AS org_name"
                                     " FROM user_roles r JOIN organizations o ON o.id = r.organization_id WHERE r.user_id=?");
        QVariantList binds{caller->userId};
        QString order;
        std::optional<qint64> limit, offset;
        for (const auto &item : request.query.queryItems(QUrl::FullyDecoded)) {
            const QString &key = item.first, &value = item.second;
            if (key == QLatin1String("select"))
                continue;
            if (key == QLatin1String("limit")) {
                limit = count(QStringLiteral("limit"), value);
            } else if (key == QLatin1String("offset")) {
                offset = count(QStringLiteral("offset"), value);
            } else if (key == QLatin1String("order")) {
                // "role.desc,organizations(name)" becomes "r.role DESC, o.name ASC, "; the
                // trailing comma is completed by r.rowid below. The nulls options are accepted
                // without effect.
                for (const QString &term : value.split(QLatin1Char(','))) {
                    QStringList bits = term.trimmed().split(QLatin1Char('.'));
                    QString direction = QStringLiteral("ASC");
                    for (qsizetype i = 1; i < bits.size(); ++i) {
                        if (bits[i] == QLatin1String("desc"))
                            direction = QStringLiteral("DESC");
                        else if (bits[i] != QLatin1String("asc") && bits[i] != QLatin1String("nullsfirst")
                                 && bits[i] != QLatin1String("nullslast"))
                            refuseParse(QStringLiteral("order"), value, QStringLiteral("unexpected \"%1\"").arg(bits[i]));
                    }
                    if (bits.size() > 3 || bits[0].isEmpty())
                        refuseParse(QStringLiteral("order"), value, QStringLiteral("expecting a column"));
                    order += columnSql(bits[0]) + QLatin1Char(' ') + direction + QStringLiteral(", ");
                }
            } else {
                // A key that is none of the above is taken as a filter on a column; columnSql
                // refuses an unknown one.
                const QString column = columnSql(key);
                if (value.startsWith(QLatin1String("eq.")) || value.startsWith(QLatin1String("neq."))) {
                    const bool eq = value.startsWith(QLatin1String("eq."));
                    sql += QStringLiteral(" AND %1%2?").arg(column, eq ? QStringLiteral("=") : QStringLiteral("<>"));
                    binds << value.mid(eq ? 3 : 4);
                } else if (value.startsWith(QLatin1String("in.(")) && value.endsWith(QLatin1Char(')'))) {
                    // For "in.(a,b)", of size 8, mid(4, 3) gives "a,b", which becomes IN (?,?)
                    // with two binds.
                    const QStringList values = value.mid(4, value.size() - 5).split(QLatin1Char(','));
                    sql += QStringLiteral(" AND %1 IN (%2)").arg(column, QStringList(values.size(), QStringLiteral("?")).join(','));
                    for (const QString &v : values)
                        binds << v.trimmed();
                } else {
                    refuseParse(QStringLiteral("filter"), value, QStringLiteral("unknown or unsupported operator"));
                }
            }
        }
        // A Range header stands for limit and offset when the query gives neither.
        static const QRegularExpression range(QStringLiteral("^\\s*(\\d+)-(\\d*)\\s*$"));
        const auto m = range.match(QString::fromLatin1(request.header("range")));
        if (m.hasMatch() && !limit && !offset) {
            // Both ends of the header are inclusive: "10-14" gives offset 10 and limit 5. "10-"
            // leaves the limit open, and an end before the start gives limit 0.
            offset = m.captured(1).toLongLong();
            if (!m.captured(2).isEmpty())
                limit = std::max<qint64>(0, m.captured(2).toLongLong() - *offset + 1);
        }
        // rowid breaks ties, so rows with equal sort values keep one order from page to page.
        sql += QStringLiteral(" ORDER BY ") + order + QStringLiteral("r.rowid");
        const QList<Row> rows = m_db.all(sql, binds);

        const qint64 total = rows.size();
        const qint64 lower = offset.value_or(0);
        // upper is the last index, inclusive: with 12 rows, offset 10 and limit 5 it is min(12,
        // 15) - 1 = 11. An empty page leaves upper below lower and the loop does not run.
        const qint64 upper = std::min(total, limit ? lower + *limit : total) - 1;
        const bool counted = QString::fromLatin1(request.header("prefer")).contains(
            QRegularExpression(QStringLiteral("count=(exact|planned|estimated)")));
        // An offset equal to the total is still accepted and gives an empty page; only one beyond
        // it is refused, and only when a count was asked for.
        if (counted && lower > total)
            return pgError(416, QStringLiteral("PGRST103"), QStringLiteral("Requested range not satisfiable"),
                           QStringLiteral("An offset of %1 was requested, but there are only %2 rows.").arg(lower).arg(total));
        QJsonArray out;
        for (qint64 i = lower; i <= upper; ++i)
            out.append(rowJson(fields, rows[int(i)], false));
        const QByteArray totalText = counted ? QByteArray::number(total) : QByteArray("*");
        const QByteArray contentRange = (out.isEmpty() ? QByteArray("*")
                                                       : QByteArray::number(lower) + '-' + QByteArray::number(upper))
                                      + '/' + totalText;
        // The test is on the page after limit and offset, so limit=1 can satisfy it even with
        // several matches.
        if (request.header("accept").contains("application/vnd.pgrst.object+json")) {
            if (out.size() != 1)
                return pgError(406, QStringLiteral("PGRST116"), QStringLiteral("Cannot coerce the result to a single JSON object"),
                               QStringLiteral("The result contains %1 rows").arg(out.size()));
            HttpResponse r = HttpResponse::json(200, out.first().toObject());
            r.headers.first().second = "application/vnd.pgrst.object+json; charset=utf-8";
            return r.withHeader("Content-Range", contentRange);
        }
        const int status = counted && upper - lower + 1 < total ? 206 : 200;
        HttpResponse r = HttpResponse::json(status, out);
        r.headers.first().second = "application/json; charset=utf-8";
        return r.withHeader("Content-Range", contentRange);
    } catch (const Refused &refused) {
        return refused.response;
    }
}

HttpResponse DevBackend::storageSummary(const HttpRequest &request)
{
    Refusal why;
    const auto caller = verifyCaller(request, &why);
    if (!caller)
        return restRefusal(why);
    const QString orgId = QJsonDocument::fromJson(request.body).object().value(QLatin1String("p_organization_id")).toString();
    const auto org = m_db.one(QStringLiteral("SELECT * FROM organizations WHERE id=?"), {orgId});
    // An organization that does not exist and one in which the caller has no role get the same
    // answer, with status 200.
    if (!org || highestRole(caller->userId, orgId).isEmpty())
        return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), false}});
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("ok"), true},
                                               {QStringLiteral("month_charged_paise"), org->value(QStringLiteral("month_charged_paise")).toLongLong()},
                                               {QStringLiteral("balance_paise"), org->value(QStringLiteral("balance_paise")).toLongLong()},
                                               {QStringLiteral("credit_limit_paise"), org->value(QStringLiteral("credit_limit_paise")).toLongLong()}});
}

} // namespace vt::devbackend

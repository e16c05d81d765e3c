/*
 * Checks how JSON from the server becomes RemoteItem values, how integers are range checked on the
 * way, and which sentence a SyncAPIError shows for a code. It works in memory, with no network,
 * files or clock. Most decoding cases start from the one valid object that required() builds and
 * change a single key through with() or without(), so a refusal can be traced to that key. Tables
 * carry the case's name or input into the failure message.
 */
#include "sync/JsonRead.h"
#include "sync/RemoteItem.h"
#include "sync/SyncAPIError.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>

using namespace vt;

namespace {

// The smallest object that decodes: seven required keys and no optional one. Adding a key here
// would weaken the tests that rely on the optionals being absent.
QJsonObject required()
{
    return QJsonObject{{"id", "i1"},  {"kind", "file"},  {"name", "a.txt"}, {"version", 4},
                       {"size_bytes", 12}, {"tier", "ready"}, {"status", "live"}};
}

// Works on its own copy, so calls can be nested or repeated. A null value is stored as an explicit
// null; to take a key out, use without(), since the decoder is tested on both forms.
QJsonObject with(QJsonObject o, const char *key, const QJsonValue &v)
{
    o.insert(QLatin1String(key), v);
    return o;
}

QJsonObject without(QJsonObject o, const char *key)
{
    o.remove(QLatin1String(key));
    return o;
}

// QJsonDocument accepts just an object or an array at the top level, hence the brackets: 42 is
// parsed as [42] and element 0 is taken. Going through text also tests numbers as the parser
// delivers them, which matters above 2^53.
QJsonValue parsed(const char *json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

} // namespace

class TestSyncRecords : public QObject {
    Q_OBJECT
private slots:
    void requiredKeysAloneDecode()
    {
        const auto item = decodeRemoteItem(required());
        QVERIFY(item);
        QCOMPARE(item->id, QStringLiteral("i1"));
        QCOMPARE(item->kind, QStringLiteral("file"));
        QCOMPARE(item->version, 4);
        QCOMPARE(item->size_bytes, 12);
        // Absent optionals stay unset instead of turning into 0, an empty string or false, so a
        // caller can tell "not sent" from a real value.
        QVERIFY(!item->parent_id && !item->content_version && !item->content_sha256 && !item->created_at
                && !item->updated_at && !item->can_change);
    }

    void everyFieldDecodes()
    {
        QJsonObject o = required();
        o.insert("parent_id", "f1");
        o.insert("content_version", 3);
        o.insert("content_sha256", "ab12");
        o.insert("created_at", "2026-01-01T00:00:00Z");
        o.insert("updated_at", "2026-01-02T00:00:00Z");
        o.insert("can_change", false);
        // A key the decoder does not know must not make it refuse the item.
        o.insert("unknown", QJsonArray{1});
        const auto item = decodeRemoteItem(o);
        QVERIFY(item);
        QCOMPARE(*item->parent_id, QStringLiteral("f1"));
        QCOMPARE(*item->content_version, 3);
        QCOMPARE(*item->content_sha256, QStringLiteral("ab12"));
        QCOMPARE(*item->created_at, QStringLiteral("2026-01-01T00:00:00Z"));
        QCOMPARE(*item->updated_at, QStringLiteral("2026-01-02T00:00:00Z"));
        // A false that was sent has to arrive as a set value, distinct from the unset one in the
        // test above.
        QCOMPARE(*item->can_change, false);
    }

    void decodingTable()
    {
        struct Case {
            const char *name;
            QJsonValue value;
            bool decodes;
        };
        // Null counts as absent, which is fine for parent_id but fatal for status. An optional key
        // with a value of the wrong type is not ignored: it makes the whole item fail. Whole
        // numbers may be written as 4.0, but 4.5 is refused. 1e20 and 9.3e18 both lie above the
        // 64-bit limit of about 9.22e18, while 2^53 is the point up to which a double holds whole
        // numbers exactly.
        const std::vector<Case> cases = {
            {"null parent is absent", with(required(), "parent_id", QJsonValue()), true},
            {"null optional integer is absent", with(required(), "content_version", QJsonValue()), true},
            {"version as text", with(required(), "version", "4"), false},
            {"version with a fraction", with(required(), "version", 4.5), false},
            {"version written as 4.0", with(required(), "version", 4.0), true},
            {"negative size", with(required(), "size_bytes", -1), false},
            {"negative version", with(required(), "version", -2), false},
            {"size beyond 64 bits", with(required(), "size_bytes", 1e20), false},
            {"huge content version", with(required(), "content_version", 9.3e18), false},
            {"largest exact size", with(required(), "size_bytes", QJsonValue(qint64(1) << 53)), true},
            {"can_change as number", with(required(), "can_change", 1), false},
            {"can_change as text", with(required(), "can_change", "true"), false},
            {"parent as number", with(required(), "parent_id", 5), false},
            {"id missing", without(required(), "id"), false},
            {"status null", with(required(), "status", QJsonValue()), false},
            {"tier missing", without(required(), "tier"), false},
            {"not an object", QJsonArray{required()}, false},
            {"text", QJsonValue("i1"), false},
            {"nothing", QJsonValue(QJsonValue::Undefined), false},
            {"null", QJsonValue(), false},
        };
        for (const Case &c : cases)
            QVERIFY2(decodeRemoteItem(c.value).has_value() == c.decodes, c.name);
    }

    void listsSkipBadElements()
    {
        // Of these six elements the fourth and the sixth are valid. They come out in their
        // original order, and the bad ones neither leave gaps nor spoil the list.
        const QJsonArray items{QJsonValue(), 3, without(required(), "name"), required(), "x",
                               with(required(), "id", "i2")};
        const auto decoded = decodeRemoteItems(items);
        QCOMPARE(decoded.size(), 2);
        QCOMPARE(decoded.at(0).id, QStringLiteral("i1"));
        QCOMPARE(decoded.at(1).id, QStringLiteral("i2"));
        // Anything that is not an array gives an empty list. A single valid object is not taken as
        // a list of one, and the text "[]" is not parsed.
        QVERIFY(decodeRemoteItems(QJsonValue(QJsonValue::Undefined)).isEmpty());
        QVERIFY(decodeRemoteItems(required()).isEmpty());
        QVERIFY(decodeRemoteItems(QJsonValue("[]")).isEmpty());
    }

    void equalityCoversOptionals()
    {
        const auto a = decodeRemoteItem(required());
        // The two items differ just in can_change, unset against true, so equality has to look at
        // whether an optional is set.
        const auto b = decodeRemoteItem(with(required(), "can_change", true));
        QVERIFY(a && b);
        QVERIFY(!(*a == *b));
        QVERIFY(*a == *decodeRemoteItem(required()));
        QVERIFY(!(*a == *decodeRemoteItem(with(required(), "tier", "frozen"))));
    }

    void integersAreRangeChecked()
    {
        struct Case {
            const char *json;
            // The lower bound itself is allowed, as 0 passes with a minimum of 0. Callers narrow
            // the range to the type they store into.
            qint64 min, max;
            std::optional<qint64> expected;
        };
        // 9007199254740993 is 2^53 + 1 and would turn into ...992 on its way through a double, so
        // it shows that integers are read as integers. 3000000000 fits 64 bits but exceeds
        // INT_MAX, 2147483647. 1e300 has to be refused before any conversion, because casting a
        // double that is out of range is undefined in C++. Text, booleans and null are not
        // converted to numbers.
        const std::vector<Case> cases = {
            {"0", 0, LLONG_MAX, 0},
            {"42", 0, LLONG_MAX, 42},
            {"-1", 0, LLONG_MAX, std::nullopt},
            {"-1", LLONG_MIN, LLONG_MAX, -1},
            {"2.5", 0, LLONG_MAX, std::nullopt},
            {"3.0", 0, LLONG_MAX, 3},
            {"1e300", 0, LLONG_MAX, std::nullopt},
            {"-1e300", LLONG_MIN, LLONG_MAX, std::nullopt},
            {"9007199254740993", 0, LLONG_MAX, 9007199254740993LL},
            {"3000000000", 0, INT_MAX, std::nullopt},
            {"\"7\"", 0, LLONG_MAX, std::nullopt},
            {"true", 0, LLONG_MAX, std::nullopt},
            {"null", 0, LLONG_MAX, std::nullopt},
        };
        for (const Case &c : cases)
            QVERIFY2(jsonInteger(parsed(c.json), c.min, c.max) == c.expected, c.json);
    }

    void descriptions()
    {
        QCOMPARE(SyncAPIError::unreachable().errorDescription(), QStringLiteral("Vantrel is not reachable right now."));
        QCOMPARE(SyncAPIError::notSignedIn().errorDescription(), QStringLiteral("Sign in to Vantrel Tavisk to sync."));
        QCOMPARE(SyncAPIError::resyncRequired().errorDescription(),
                 QStringLiteral("The drive needs to refresh its file list."));
        // For server errors the sentence follows from the code, here "cycle".
        QCOMPARE(SyncAPIError::server(409, "cycle").errorDescription(),
                 QStringLiteral("A folder cannot be moved inside itself."));
        // what() carries the same kind of sentence as UTF-8 bytes, hence the decoding before the
        // comparison.
        QCOMPARE(QString::fromUtf8(SyncAPIError::server(503, "busy").what()),
                 QStringLiteral("Vantrel is busy. It will be retried."));
    }

    void messageTable()
    {
        // Shared by two expected messages, so the list of characters is the same in both.
        const QString chars = QStringLiteral(" / \\ : * ? \" < > |");
        // The answer for codes that begin with name_ and have no sentence of their own. The
        // made-up name_weird gets it, while name_conflict and two others in the table have their
        // own.
        const QString nameRow = QStringLiteral("This name is not allowed on Mac or Windows. Avoid") + chars
            + QStringLiteral(" and trailing spaces or dots.");
        const QString oldApp
            = QStringLiteral("This version of Vantrel Tavisk sent a request the server did not accept. Update the app.");
        // Codes without a sentence fall back to a general one with the code in brackets, even when
        // it is empty. http_503 is described as a server problem, whereas http_404 gets the
        // general sentence. Matching respects case: Name_conflict misses both its exact entry and
        // the name_ rule.
        const std::vector<std::pair<QString, QString>> cases = {
            {"not_member", "You are no longer a member of this organization."},
            {"name_conflict", "An item with this name already exists in this folder (names ignore upper/lower case)."},
            {"name_invalid_characters", QStringLiteral("This name has characters Mac or Windows do not allow:") + chars},
            {"name_trailing_space_or_dot", "Names cannot end with a space or a dot."},
            {"name_weird", nameRow},
            {"name_length_invalid", nameRow},
            {"name_required", nameRow},
            {"item_id_invalid", oldApp},
            {"parent_required", oldApp},
            {"unknown_action", oldApp},
            {"arguments_invalid", oldApp},
            {"folder_not_empty", "This folder has files added by others. Ask an admin to delete it."},
            {"folder_not_empty_of_others", "This folder has files added by others. Ask an admin to delete it."},
            {"not_empty_others", "This folder has files added by others. Ask an admin to delete it."},
            {"not_in_recycle_bin", "This item is not in the recycle bin."},
            {"forbidden", "Only owners and admins can change items created by others."},
            {"viewer", "You can view this organization's files but not add or change them. Ask an admin for access."},
            {"frozen",
             "This file is in the archive. Right-click it and choose Restore from archive (ready in up to 48 hours)."},
            {"folder_too_large", "This folder is too large to delete from Finder. Delete it as a project from the "
                                 "Files page in Vantrel Tavisk."},
            {"size_mismatch", "The upload did not arrive complete. It will be retried."},
            {"etag_missing", "Vantrel had a temporary problem. It will be retried."},
            {"resync_required", "The drive needs to refresh its file list."},
            {"app_update_required", "Please update Vantrel Tavisk. This version can no longer sync."},
            {"http_503", "Vantrel had a server problem. It will be retried."},
            {"http_404", "Vantrel could not complete this change (http_404)."},
            {"", "Vantrel could not complete this change ()."},
            {"NOT_MEMBER", "Vantrel could not complete this change (NOT_MEMBER)."},
            {"Name_conflict", "Vantrel could not complete this change (Name_conflict)."},
        };
        for (const auto &[code, message] : cases)
            QVERIFY2(SyncAPIError::message(code) == message, qPrintable(code + " -> " + SyncAPIError::message(code)));
    }
};

// The test class is declared in this .cpp, so the code moc generates for it has to be included
// after the class.
VT_TEST_MAIN(TestSyncRecords)
#include "tst_sync_records.moc"

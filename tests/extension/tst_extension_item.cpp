/*
 * Checks how a server record becomes a file provider item, without a server or a loaded plugin.
 * Two helpers build a baseline file and a folder derived from it; a test changes the fields it
 * cares about, wraps the record in a new item and compares what the item reports. Versions are
 * tested in both directions: records are turned into a version pair, and static readers take the
 * numbers back out of its metadata half. A slot ending in _data supplies the rows for the slot of
 * the same name without that ending.
 */
#include "foundation/Bundle.h"
#include "extension/FileProviderItem.h"
#include "tests/support/TestMain.h"

// addColumn and QFETCH need the type registered with Qt's meta-type system. The macro specialises
// a Qt template, so it must stay outside the namespaces.
Q_DECLARE_METATYPE(vt::RemoteItem)
Q_DECLARE_METATYPE(std::optional<qint64>)

using namespace vt;
using fp::ItemIdentifier;

namespace {

// An absent can_change is a third state besides true and false, and it is the default here. No
// content digest is set, so a test that needs one adds it.
RemoteItem file(const QString &tier = QStringLiteral("ready"), std::optional<bool> canChange = std::nullopt)
{
    RemoteItem r;
    r.id = QStringLiteral("f1");
    r.parent_id = QStringLiteral("p1");
    r.kind = QStringLiteral("file");
    r.name = QStringLiteral("Report.pdf");
    // The two versions differ, so swapping them would show up in the expected text "12.ready.10".
    r.version = 12;
    r.content_version = 10;
    // Too large for 32 bits (the unsigned limit is 4294967295), so a narrowed size would fail the
    // documentSize comparison.
    r.size_bytes = 5'000'000'000LL;
    r.tier = tier;
    r.status = QStringLiteral("live");
    r.can_change = canChange;
    return r;
}

RemoteItem folder(std::optional<bool> canChange = std::nullopt, const QString &name = QStringLiteral("Docs"))
{
    // The frozen tier costs a file some capabilities, so using it here shows that a folder loses
    // none by it.
    RemoteItem r = file(QStringLiteral("frozen"), canChange);
    r.kind = QStringLiteral("folder");
    r.name = name;
    // versions() expects the content version "folder" in spite of this digest.
    r.content_sha256 = QStringLiteral("abc");
    return r;
}

} // namespace

class TestItem : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Bundle::setMain(Bundle::defaults(QStringLiteral("/x/VantrelFilesProvider.appex"))); }

    void rootItem()
    {
        const auto &root = FileProviderItem::root();
        // Compares addresses, so both calls must hand out the same shared object and not two equal
        // ones.
        QCOMPARE(root.get(), FileProviderItem::root().get());
        QCOMPARE(root->itemIdentifier(), ItemIdentifier::rootContainer());
        // The root is its own parent, so a walk up the parents must stop at the root identifier or
        // it would never end.
        QCOMPARE(root->parentItemIdentifier(), ItemIdentifier::rootContainer());
        QCOMPARE(root->filename(), QStringLiteral("Vantrel Files"));
        QCOMPARE(root->contentType(), std::optional(fp::ContentType::folder()));
        QCOMPARE(int(root->capabilities()), 3);
        // The extra parentheses keep the preprocessor from reading the comma inside the braces as
        // a separator between macro arguments.
        QCOMPARE(root->itemVersion(), (fp::ItemVersion{"root", "root"}));
        QVERIFY(!root->documentSize() && !root->userInfo() && !root->decorations() && !root->creationDate());
        // "root" contains no number, so the reader gives an empty optional and not 0.
        QVERIFY(!FileProviderItem::versionNumber(root->itemVersion()));
    }

    void recordProperties()
    {
        RemoteItem r = file();
        const FileProviderItem item(r);
        QCOMPARE(item.itemIdentifier().rawValue(), QStringLiteral("f1"));
        QCOMPARE(item.parentItemIdentifier().rawValue(), QStringLiteral("p1"));
        QCOMPARE(item.filename(), QStringLiteral("Report.pdf"));
        QCOMPARE(item.documentSize(), std::optional<qint64>(5'000'000'000LL));
        r.parent_id.reset();
        // A record without a parent is placed directly under the root container.
        QCOMPARE(FileProviderItem(r).parentItemIdentifier(), ItemIdentifier::rootContainer());
    }

    void capabilities_data()
    {
        QTest::addColumn<RemoteItem>("record");
        QTest::addColumn<int>("expected");
        // An absent can_change counts as permission: this row and the ones passing true expect the
        // same 111.
        QTest::newRow("file ready, can_change absent") << file("ready") << 111;
        QTest::newRow("file freezing") << file("freezing", true) << 111;
        QTest::newRow("file restored") << file("restored") << 111;
        // 109 is 111 less 2. The rows apply that loss to files that are frozen or restoring, while
        // freezing and restored files keep the full value.
        QTest::newRow("file frozen") << file("frozen") << 109;
        QTest::newRow("file restoring") << file("restoring", true) << 109;
        // An explicit false cuts the value to 65, for a file and a folder alike.
        QTest::newRow("file can_change false") << file("ready", false) << 65;
        QTest::newRow("folder frozen, absent") << folder() << 111;
        QTest::newRow("folder true") << folder(true) << 111;
        QTest::newRow("folder false") << folder(false) << 65;
    }
    void capabilities()
    {
        QFETCH(RemoteItem, record);
        QFETCH(int, expected);
        QCOMPARE(int(FileProviderItem(record).capabilities()), expected);
    }

    void versions()
    {
        RemoteItem r = file();
        r.content_sha256 = QStringLiteral("d1gest");
        // The digest is the content half. The metadata half joins version, tier and content
        // version with dots.
        QCOMPARE(FileProviderItem(r).itemVersion(), (fp::ItemVersion{"d1gest", "12.ready.10"}));

        r.content_sha256.reset();
        r.content_version.reset();
        r.version = 7;
        // With neither digest nor content version, the plain version fills both gaps: 7 gives "v7"
        // as content and "7.ready.7" as metadata.
        QCOMPARE(FileProviderItem(r).itemVersion(), (fp::ItemVersion{"v7", "7.ready.7"}));
        r.tier = QStringLiteral("frozen");
        r.version = 12;
        QCOMPARE(FileProviderItem(r).itemVersion().metadataVersion, QByteArray("12.frozen.12"));
        // A folder's content half is a constant word, so a changed digest or version does not make
        // it look like new content.
        QCOMPARE(FileProviderItem(folder()).itemVersion().contentVersion, QByteArray("folder"));

        // Read back from what the system returns.
        QCOMPARE(FileProviderItem::versionNumber(FileProviderItem(file()).itemVersion()), std::optional<qint64>(12));
        QCOMPARE(FileProviderItem::contentVersionNumber(FileProviderItem(file()).itemVersion()), std::optional<qint64>(10));
    }

    void versionReaders_data()
    {
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<std::optional<qint64>>("version");
        QTest::addColumn<std::optional<qint64>>("contentVersion");
        // A named empty optional is needed because the streamed value must have exactly the
        // column's type; std::nullopt has a type of its own.
        const std::optional<qint64> none;
        QTest::newRow("full") << QByteArray("12.ready.10") << std::optional<qint64>(12) << std::optional<qint64>(10);
        QTest::newRow("two pieces") << QByteArray("12.ready") << std::optional<qint64>(12) << none;
        QTest::newRow("root") << QByteArray("root") << none << none;
        // Empty pieces are skipped before positions count, so "..12..ready..10" reads like
        // "12.ready.10".
        QTest::newRow("empty pieces dropped") << QByteArray("..12..ready..10") << std::optional<qint64>(12)
                                              << std::optional<qint64>(10);
        QTest::newRow("signed") << QByteArray("+12.ready.-3") << std::optional<qint64>(12) << std::optional<qint64>(-3);
        // Parsing is strict: a leading space or a trailing letter makes the piece no number at
        // all, so neither 12 nor 1 is salvaged.
        QTest::newRow("not numbers") << QByteArray(" 12.ready.1x") << none << none;
        // The first number exceeds the qint64 range and yields nothing, yet the content number is
        // still read. The two readers fail independently.
        QTest::newRow("overflow") << QByteArray("99999999999999999999.ready.1") << none << std::optional<qint64>(1);
        QTest::newRow("empty") << QByteArray() << none << none;
    }
    void versionReaders()
    {
        QFETCH(QByteArray, metadata);
        QFETCH(std::optional<qint64>, version);
        QFETCH(std::optional<qint64>, contentVersion);
        // The content half is left empty because both numbers come from the metadata half.
        QCOMPARE(FileProviderItem::versionNumber({QByteArray(), metadata}), version);
        QCOMPARE(FileProviderItem::contentVersionNumber({QByteArray(), metadata}), contentVersion);
    }

    void decorationsAndUserInfo()
    {
        const FileProviderItem frozen(file("frozen"));
        QCOMPARE(frozen.decorations(), std::optional<QStringList>(QStringList{QStringLiteral("com.vantrel.tavisk.frozen")}));
        QCOMPARE(frozen.userInfo(), std::optional<QVariantMap>({{"tier", "frozen"}, {"isFolder", false}}));
        QCOMPARE(FileProviderItem(file("restoring")).decorations()->first(), QStringLiteral("com.vantrel.tavisk.restoring"));
        QCOMPARE(FileProviderItem(file("restored")).decorations()->first(), QStringLiteral("com.vantrel.tavisk.restored"));
        // Ready and freezing files have no decoration list at all, which differs from having an
        // empty list.
        QVERIFY(!FileProviderItem(file("ready")).decorations());
        QVERIFY(!FileProviderItem(file("freezing")).decorations());
        QCOMPARE(FileProviderItem(folder()).userInfo()->value("isFolder"), QVariant(true));
    }

    void contentTypes()
    {
        RemoteItem f = file();
        QCOMPARE(FileProviderItem(f).contentType()->kind(), fp::ContentType::Kind::data);
        QCOMPARE(FileProviderItem(f).contentType()->filenameExtension(), QStringLiteral("pdf"));
        f.name = QStringLiteral("README");
        // Without an extension there is nothing to carry, so the type equals the generic data
        // type.
        QCOMPARE(FileProviderItem(f).contentType(), std::optional(fp::ContentType::data()));
        QCOMPARE(FileProviderItem(folder(true, "Tool.app")).contentType()->kind(), fp::ContentType::Kind::package);
        // An extension alone does not make a folder a package: ".app" does, but ".pdf" leaves it a
        // plain folder.
        QCOMPARE(FileProviderItem(folder(true, "Scans.pdf")).contentType(), std::optional(fp::ContentType::folder()));
        QCOMPARE(FileProviderItem(folder(true, "Plain")).contentType(), std::optional(fp::ContentType::folder()));
    }

    // A file named like a package must not show as a folder that cannot be read.
    void filesNamedLikePackagesAreData_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("keynote") << "file" << "Deck.key";
        QTest::newRow("pages") << "file" << "Letter.pages";
        QTest::newRow("numbers, upper case") << "file" << "Budget.NUMBERS";
        QTest::newRow("app") << "file" << "Tool.app";
        // The kind "document" shows that the rule covers kinds other than "file" too.
        QTest::newRow("bundle, another kind") << "document" << "Thing.bundle";
    }
    void filesNamedLikePackagesAreData()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        RemoteItem f = file();
        f.kind = kind;
        f.name = name;
        const auto type = FileProviderItem(f).contentType();
        // Stops the test before the optional is dereferenced below, which would be undefined if it
        // were empty.
        QVERIFY(type);
        QCOMPARE(type->kind(), fp::ContentType::Kind::data);
        QVERIFY(!type->conformsToDirectory());
        // The type stores the extension in lower case, so "Budget.NUMBERS" gives "numbers".
        QCOMPARE(type->filenameExtension(), fp::ContentType::pathExtension(name).toLower());
        // The same name on a folder keeps the package type.
        QCOMPARE(FileProviderItem(folder(true, name)).contentType()->kind(), fp::ContentType::Kind::package);
    }

    void serverDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected"); // invalid: none
        // The accepted rows all describe this instant, some with a fraction added.
        const QDateTime t(QDate(2025, 6, 30), QTime(8, 15, 30), Qt::UTC);
        QTest::newRow("fraction, Z") << "2025-06-30T08:15:30.250Z" << t.addMSecs(250);
        // 10:15:30 at +02:00 is 08:15:30 UTC, and .123456 comes out as 123 ms because QDateTime
        // holds no finer unit.
        QTest::newRow("micro fraction, offset") << "2025-06-30T10:15:30.123456+02:00" << t.addMSecs(123);
        QTest::newRow("no fraction") << "2025-06-30T08:15:30Z" << t;
        QTest::newRow("negative offset") << "2025-06-30T03:15:30-05:00" << t;
        // From here on the text must be refused: date, "T", time and zone are all required, and
        // nothing is filled in by assumption.
        QTest::newRow("bare date") << "2025-06-30" << QDateTime();
        QTest::newRow("no zone") << "2025-06-30T08:15:30" << QDateTime();
        QTest::newRow("space for T") << "2025-06-30 08:15:30Z" << QDateTime();
        QTest::newRow("month 13") << "2025-13-30T08:15:30Z" << QDateTime();
        QTest::newRow("garbage") << "yesterday" << QDateTime();
    }
    void serverDates()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const auto parsed = FileProviderItem::parseServerDate(text);
        if (!expected.isValid()) {
            QVERIFY(!parsed);
            return;
        }
        QVERIFY(parsed);
        // QDateTime equality compares instants, so a result kept in another zone would still
        // match.
        QCOMPARE(*parsed, expected);
    }

    void itemDatesComeFromTheRecord()
    {
        RemoteItem r = file();
        r.created_at = QStringLiteral("2025-01-02T03:04:05Z");
        // A bare date cannot be parsed, so the modification date is empty while the creation date
        // from the same record survives.
        r.updated_at = QStringLiteral("2025-01-02");
        const FileProviderItem item(r);
        QCOMPARE(item.creationDate(), std::optional(QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::UTC)));
        QVERIFY(!item.contentModificationDate());
    }
};

// The .moc include has to follow the class, because it holds the meta-object code of a Q_OBJECT
// class defined in a .cpp file.
VT_TEST_MAIN(TestItem)
#include "tst_extension_item.moc"

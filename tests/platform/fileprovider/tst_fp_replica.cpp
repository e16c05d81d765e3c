// The replica's reads stay what its file holds while it keeps listed folders in memory: every
// change, every folder that leaves to make room, every write that waits.
#include "fileprovider/ReplicaStore.h"

#include "tests/support/TestMain.h"

#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

#include <algorithm>

using namespace vt::fp;

namespace {

PlainItem file(const QString &id, const QString &parent, const QString &name, qint64 size = 1)
{
    PlainItem item;
    item.identifier = ItemIdentifier(id);
    item.parent = ItemIdentifier(parent);
    item.name = name;
    item.type = ContentType::data();
    item.size = size;
    item.version = {"c-" + id.toUtf8(), "m-" + id.toUtf8()};
    item.info = QVariantMap{{QStringLiteral("tier"), QStringLiteral("standard")}, {QStringLiteral("isFolder"), false}};
    return item;
}

QList<PlainItem> sorted(QList<PlainItem> items)
{
    std::sort(items.begin(), items.end(), [](const PlainItem &a, const PlainItem &b) { return a.identifier.rawValue() < b.identifier.rawValue(); });
    return items;
}

QList<PlainItem> folderOf(const QString &parent, int count, const QString &prefix)
{
    QList<PlainItem> items;
    for (int i = 0; i < count; ++i)
        items.append(file(QStringLiteral("%1%2").arg(prefix).arg(i), parent, QStringLiteral("%1-%2.txt").arg(prefix).arg(i)));
    return items;
}

} // namespace

class TstFpReplica : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path() const { return m_dir.path() + QStringLiteral("/replica.sqlite"); }

    // What the file holds, read whole: nothing of it goes through a kept folder.
    QList<PlainItem> fromFile(const QString &parent) const
    {
        ReplicaStore fresh;
        if (!fresh.open(path()))
            return {};
        QList<PlainItem> result;
        for (const auto &item : fresh.items())
            if (item.parent == ItemIdentifier(parent))
                result.append(item);
        return sorted(result);
    }

private slots:
    void init() { QFile::remove(path()); }

    // A folder listed once, then changed: the next listing and each item read show the change.
    void keptFolderShowsEveryChange_data()
    {
        QTest::addColumn<QList<ReplicaChange>>("changes");
        QTest::newRow("child added") << QList<ReplicaChange>{file(QStringLiteral("new"), QStringLiteral("A"), QStringLiteral("new.txt"))};
        QTest::newRow("child renamed and resized") << QList<ReplicaChange>{file(QStringLiteral("a1"), QStringLiteral("A"), QStringLiteral("renamed.txt"), 99)};
        QTest::newRow("child deleted") << QList<ReplicaChange>{ItemIdentifier(QStringLiteral("a2"))};
        QTest::newRow("child moved out") << QList<ReplicaChange>{file(QStringLiteral("a0"), QStringLiteral("B"), QStringLiteral("a-0.txt"))};
        QTest::newRow("item moved in") << QList<ReplicaChange>{file(QStringLiteral("b0"), QStringLiteral("A"), QStringLiteral("b-0.txt"))};
        QTest::newRow("deleted, then made again") << QList<ReplicaChange>{ItemIdentifier(QStringLiteral("a1")),
                                                                         file(QStringLiteral("a1"), QStringLiteral("A"), QStringLiteral("again.txt"))};
    }
    void keptFolderShowsEveryChange()
    {
        QFETCH(QList<ReplicaChange>, changes);
        ReplicaStore store;
        QVERIFY(store.open(path()));
        QList<ReplicaChange> seed;
        for (const auto &item : folderOf(QStringLiteral("A"), 4, QStringLiteral("a")) + folderOf(QStringLiteral("B"), 3, QStringLiteral("b")))
            seed.append(item);
        QVERIFY(store.applyChanges(seed, "1"));
        // Listed twice: the second answer comes from memory.
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("A")))), fromFile(QStringLiteral("A")));
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("B")))), fromFile(QStringLiteral("B")));
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("A")))).size(), 4);

        QVERIFY(store.applyChanges(changes, "2"));
        for (const QString &folder : {QStringLiteral("A"), QStringLiteral("B")}) {
            QCOMPARE(sorted(store.children(ItemIdentifier(folder))), fromFile(folder));
            // And again, now that the folder is kept as it is.
            QCOMPARE(sorted(store.children(ItemIdentifier(folder))), fromFile(folder));
        }
        ReplicaStore fresh;
        QVERIFY(fresh.open(path()));
        for (const QString &id : {QStringLiteral("a0"), QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("b0"), QStringLiteral("new")})
            QCOMPARE(store.item(ItemIdentifier(id)), fresh.item(ItemIdentifier(id)));
    }

    // A kept folder answers with every field as the file has it: values present or not, dates,
    // capabilities, and more distinct values than are shared.
    void keptFolderHoldsEveryField()
    {
        ReplicaStore store;
        QVERIFY(store.open(path()));
        QList<ReplicaChange> seed;
        for (int i = 0; i < 100; ++i) {
            PlainItem item = file(QStringLiteral("v%1").arg(i), QStringLiteral("V"), QStringLiteral("v-%1").arg(i), i);
            if (i % 3 == 0)
                item.size.reset();
            if (i % 4 == 1)
                item.created = QDateTime::fromMSecsSinceEpoch(1700000000000 + i, QTimeZone::utc());
            if (i % 5 == 2)
                item.modified = QDateTime::fromMSecsSinceEpoch(1710000000000 + i, QTimeZone::utc());
            if (i % 7 == 3)
                item.type = ContentType::folder();
            if (i % 6 == 4)
                item.caps = ItemCapability::allowsReading;
            // Past the first ones, each item's own: more than are shared.
            if (i >= 20)
                item.info = QVariantMap{{QStringLiteral("n"), i}};
            else if (i % 2)
                item.info.reset();
            if (i % 8 == 5)
                item.decorationList = QStringList{QStringLiteral("shared")};
            if (i >= 90)
                item.decorationList = QStringList{QStringLiteral("own-%1").arg(i)};
            seed.append(item);
        }
        QVERIFY(store.applyChanges(seed, "1"));
        const QList<PlainItem> expected = fromFile(QStringLiteral("V"));
        QCOMPARE(expected.size(), 100);
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("V")))), expected);
        // From memory now.
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("V")))), expected);
        for (const auto &item : expected)
            QCOMPARE(store.item(item.identifier), item);
    }

    // Folders listed earlier leave to make room for a long one; a folder longer than the bound
    // is read from the file each time. Either way, what is read is what the file holds.
    void foldersLeaveToMakeRoom()
    {
        ReplicaStore store;
        QVERIFY(store.open(path()));
        const int longest = int(ReplicaStore::listedItemsKept);
        QList<ReplicaChange> seed;
        for (const auto &item : folderOf(QStringLiteral("S"), 5, QStringLiteral("s")) + folderOf(QStringLiteral("L"), longest, QStringLiteral("l"))
                 + folderOf(QStringLiteral("H"), longest + 1, QStringLiteral("h")))
            seed.append(item);
        QVERIFY(store.applyChanges(seed, "1"));
        QCOMPARE(store.children(ItemIdentifier(QStringLiteral("S"))).size(), 5);
        QCOMPARE(store.children(ItemIdentifier(QStringLiteral("L"))).size(), longest);
        QCOMPARE(store.children(ItemIdentifier(QStringLiteral("H"))).size(), longest + 1);
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("S")))), fromFile(QStringLiteral("S")));
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("L")))), fromFile(QStringLiteral("L")));
        // Changes to each after that: the one that left, the one kept, the one never kept.
        QVERIFY(store.applyChanges({file(QStringLiteral("s-new"), QStringLiteral("S"), QStringLiteral("new.txt")),
                                    file(QStringLiteral("l-new"), QStringLiteral("L"), QStringLiteral("new.txt")),
                                    ItemIdentifier(QStringLiteral("l0")), ItemIdentifier(QStringLiteral("h0"))},
                                   "2"));
        for (const QString &folder : {QStringLiteral("S"), QStringLiteral("L"), QStringLiteral("H"), QStringLiteral("S"), QStringLiteral("L")})
            QCOMPARE(sorted(store.children(ItemIdentifier(folder))), fromFile(folder));
        QCOMPARE(store.children(ItemIdentifier(QStringLiteral("L"))).size(), longest);
    }

    // A kept folder while writes wait (another connection holds the file): what they did shows,
    // and once they are stored, the kept folder is still right.
    void keptFolderWithWaitingWrites()
    {
        ReplicaStore store;
        QVERIFY(store.open(path()));
        QList<ReplicaChange> seed;
        for (const auto &item : folderOf(QStringLiteral("A"), 3, QStringLiteral("a")))
            seed.append(item);
        QVERIFY(store.applyChanges(seed, "1"));
        QCOMPARE(store.children(ItemIdentifier(QStringLiteral("A"))).size(), 3);
        store.holdWrites();
        QVERIFY(store.applyChanges({file(QStringLiteral("new"), QStringLiteral("A"), QStringLiteral("new.txt")),
                                    ItemIdentifier(QStringLiteral("a0"))},
                                   "2"));
        const auto names = [&] {
            QStringList out;
            for (const auto &item : store.children(ItemIdentifier(QStringLiteral("A"))))
                out.append(item.name);
            out.sort();
            return out;
        };
        const QStringList expected{QStringLiteral("a-1.txt"), QStringLiteral("a-2.txt"), QStringLiteral("new.txt")};
        QCOMPARE(names(), expected);
        store.releaseWrites();
        QCOMPARE(store.waitingWrites(), 0);
        QCOMPARE(names(), expected);
        QCOMPARE(sorted(store.children(ItemIdentifier(QStringLiteral("A")))), fromFile(QStringLiteral("A")));
    }
};

VT_TEST_MAIN(TstFpReplica)
#include "tst_fp_replica.moc"

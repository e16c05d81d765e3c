/*
 * Exercises a store of typed defaults kept in a JSON file, mostly by writing through one store
 * object and reading the same path through a fresh one. That second object is what shows that
 * values reached the disk and not just memory. The cases cover type checks on reading,
 * persistence, damaged content, writers on several threads and the replaceable process-wide store.
 * The cases share one temporary folder and one path, so the file is removed before each of them.
 */
#include "tests/support/TestMain.h"
#include "defaults/UserDefaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <vector>

using namespace vt;

class TestUserDefaults : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The fixture does not make the folder "sub". Only the corrupt-file case makes it by hand;
    // elsewhere the store has to create it when it writes.
    QString path() const { return m_dir.filePath("sub/store.json"); }

private slots:
    // Qt Test calls this before each test function. A missing file only makes the removal return
    // false, which does not matter here.
    void init() { QFile::remove(path()); }

    void readsAreTypedAndAnotherTypeIsNone()
    {
        UserDefaults d(path());
        // The 890 milliseconds would show a date format that keeps whole seconds only.
        const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);
        d.setString("s", "text");
        d.setStringArray("a", {"x", "y"});
        d.setDate("d", when);
        // False is the value worth storing: it has to come back as a present false, distinct from
        // the empty optional of a missing key.
        d.setBoolean("b", false);
        // 9223372036854775807 has no exact double, so an integer that passed through a JSON number
        // read as a double would come back changed.
        d.setInteger("i", std::numeric_limits<qint64>::max());
        d.setReal("r", 1.5);

        QCOMPARE(d.string("s"), std::optional<QString>("text"));
        QCOMPARE(d.stringArray("a"), std::optional<QStringList>({"x", "y"}));
        QCOMPARE(d.date("d"), std::optional<QDateTime>(when));
        QCOMPARE(d.boolean("b"), std::optional<bool>(false));
        QCOMPARE(d.integer("i"), std::optional<qint64>(std::numeric_limits<qint64>::max()));
        QCOMPARE(d.real("r"), std::optional<double>(1.5));

        // A date is stored as text on disk, yet it is no string; an array is no string.
        QVERIFY(!d.string("d"));
        QVERIFY(!d.string("a"));
        QVERIFY(!d.stringArray("s"));
        QVERIFY(!d.integer("r"));
        QVERIFY(!d.string("missing"));

        d.setInteger("s", 3); // a new value replaces the old one with its type
        QVERIFY(!d.string("s"));
        QCOMPARE(d.integer("s"), std::optional<qint64>(3));
    }

    void valuesPersistAndRemovalToo()
    {
        {
            UserDefaults d(path());
            d.setString("keep", "1");
            d.setStringArray("empty", {});
            d.setString("gone", "2");
            d.remove("gone");
        }
        // The first store is already destroyed here, so the file is examined without a live
        // writer.
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QJsonDocument::fromJson(file.readAll()).isObject());
        // The mask leaves 0 only when neither group nor others may read: 0600 passes, 0640 does
        // not.
        QCOMPARE(int(file.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup)), 0);

        UserDefaults again(path());
        QCOMPARE(again.string("keep"), std::optional<QString>("1"));
        // An empty list is a value: the optional must hold a list of no elements, not be empty
        // itself.
        QCOMPARE(again.stringArray("empty"), std::optional<QStringList>(QStringList()));
        QVERIFY(!again.contains("gone"));
    }

    void aCorruptFileOrEntryReadsAsNothing()
    {
        // Opening a QFile for writing does not create missing folders.
        QDir().mkpath(QFileInfo(path()).path());
        {
            QFile f(path());
            QVERIFY(f.open(QIODevice::WriteOnly));
            // A well-formed entry, one whose value does not fit its type, one of no known type.
            f.write(R"({"ok":{"type":"string","value":"v"},"bad":{"type":"stringArray","value":["a",1]},)"
                    R"("odd":{"type":"colour","value":"red"}})");
        }
        UserDefaults d(path());
        QCOMPARE(d.string("ok"), std::optional<QString>("v"));
        // The single number among the strings voids the whole array, while the neighbouring "ok"
        // entry stays readable.
        QVERIFY(!d.contains("bad"));
        QVERIFY(!d.contains("odd"));

        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{not json");
        f.close();
        UserDefaults broken(path());
        QVERIFY(!broken.contains("ok"));
        // Unreadable content must not block later writes; a further store reads the new value back
        // from disk.
        broken.setString("new", "n");
        QCOMPARE(UserDefaults(path()).string("new"), std::optional<QString>("n"));
    }

    void concurrentWritersLoseNothing()
    {
        UserDefaults d(path());
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 8; ++t) {
            // The loop variable is captured by value because it changes while threads run. The
            // store is captured by reference and outlives them, since they are joined below.
            threads.emplace_back(QThread::create([&d, t] {
                for (int i = 0; i < 25; ++i)
                    d.setInteger(QStringLiteral("k%1.%2").arg(t).arg(i), i);
            }));
            threads.back()->start();
        }
        for (auto &th : threads)
            th->wait();
        // The 8 threads wrote 25 keys each and share none, so all 200 must be in the file; a
        // writer saving a stale copy would drop some.
        UserDefaults reread(path());
        for (int t = 0; t < 8; ++t)
            for (int i = 0; i < 25; ++i)
                QCOMPARE(reread.integer(QStringLiteral("k%1.%2").arg(t).arg(i)), std::optional<qint64>(i));
    }

    void theStandardStoreIsPerDeliverableAndReplaceableInTests()
    {
        qputenv("VANTREL_DEFAULTS_DIR", m_dir.path().toUtf8());
        QVERIFY(UserDefaults::standardFilePath().startsWith(m_dir.path() + "/"));
        QVERIFY(UserDefaults::standardFilePath().endsWith(".json"));
        auto mine = std::make_shared<UserDefaults>(path());
        UserDefaults::setStandardForTesting(mine);
        QCOMPARE(&UserDefaults::standard(), mine.get());
        // Null withdraws the replacement, after which the standard store is again the one at the
        // standard path.
        UserDefaults::setStandardForTesting(nullptr);
        QCOMPARE(UserDefaults::standard().filePath(), UserDefaults::standardFilePath());
        qunsetenv("VANTREL_DEFAULTS_DIR");
    }
};

VT_TEST_MAIN(TestUserDefaults)
#include "tst_userdefaults.moc"

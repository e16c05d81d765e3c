/*
 * Checks writeFileAtomically from the outside, by what is left on disk after a call: the exact
 * file mode, the contents, and the names in the folder. Each test works in a temporary folder of
 * its own, so none depends on another. The failure cases make the target impossible to replace or
 * its folder absent.
 */
#include "async/AtomicFile.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace vt;

class TestAtomicFile : public QObject {
    Q_OBJECT
private slots:
    void modeIsExactWhateverTheUmask_data()
    {
        QTest::addColumn<int>("umaskValue");
        QTest::addColumn<int>("mode");
        QTest::newRow("open umask, private file") << 0 << 0600;
        QTest::newRow("strict umask, private file") << 077 << 0600;
        QTest::newRow("open umask, shared file") << 0 << 0644;
    }
    void modeIsExactWhateverTheUmask()
    {
        QFETCH(int, umaskValue);
        QFETCH(int, mode);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("session.json"));
        // The umask belongs to the whole process, so it is put back before the first check that
        // could return early.
        const mode_t old = ::umask(mode_t(umaskValue));
        const bool ok = writeFileAtomically(path, "{}", mode_t(mode));
        ::umask(old);
        QVERIFY(ok);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    void replacesContentsAndLeavesNoTemporaryFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        QVERIFY(writeFileAtomically(path, "first"));
        QVERIFY(writeFileAtomically(path, "second, longer"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("second, longer"));
        // Hidden is included so that a leftover temporary file with a leading dot would show too.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"state.json"});
    }

    void failedRenameCleansUpAndReports()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("taken"));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/child"))); // a non-empty folder cannot be replaced
        QString error;
        QVERIFY(!writeFileAtomically(path, "x", 0600, &error));
        QVERIFY(error.startsWith(QStringLiteral("rename")));
        // The filter lists files only, so the folder "taken" does not appear and anything listed
        // is a leftover.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }

    void missingFolderFails()
    {
        QTemporaryDir dir;
        QVERIFY(!writeFileAtomically(dir.filePath(QStringLiteral("no/such/file")), "x"));
    }
};

VT_TEST_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"

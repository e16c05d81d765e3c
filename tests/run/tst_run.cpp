// ./run as a new user starts it on this machine: no display, no session bus, a fresh home, this
// build folder. It brings up a mounted drive with the demo data, a second ./run starts nothing
// more, and Ctrl-C leaves nothing running or mounted.
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Processes whose environment holds `entry` ("HOME=..."): pid and program name.
QMap<int, QString> processesWith(const QByteArray &entry)
{
    QMap<int, QString> found;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = name.toInt(&isPid);
        // Entries such as "self" are not numbers and drop out. The test's own process is left out
        // too, so cleanupTestCase cannot kill it through this list.
        if (!isPid || pid == ::getpid())
            continue;
        QFile env(QStringLiteral("/proc/%1/environ").arg(pid));
        // The kernel separates the entries with NUL bytes, and whole entries are compared:
        // "HOME=/tmp/x/home" does not match "HOME=/tmp/x/home2". A process whose environment may
        // not be read, or that has just ended, is skipped.
        if (!env.open(QIODevice::ReadOnly) || !env.readAll().split('\0').contains(entry))
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        comm.open(QIODevice::ReadOnly);
        found.insert(pid, QString::fromUtf8(comm.readAll().trimmed()));
    }
    return found;
}

QStringList mountsBelow(const QString &root)
{
    QStringList points;
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return points;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The mount point is the fifth field: in "36 35 98:0 / /mnt/a rw" fields[4] is "/mnt/a".
        // The empty last line has one field and is passed over.
        if (fields.size() > 4) {
            // A space in a mount point is written as \040, so "Northwind\040Studio" has to become
            // "Northwind Studio" before it can equal the printed folder.
            const QString point = QString::fromUtf8(QByteArray(fields[4]).replace("\\040", " "));
            // The slash keeps out a neighbour such as "home2" as well as a mount on the root
            // itself.
            if (point.startsWith(root + QLatin1Char('/')))
                points << point;
        }
    }
    return points;
}

} // namespace

// The tests are steps of one story and depend on their order: initTestCase starts a single ./run,
// the first test waits for its drive and sets m_folder, the second runs beside it, and the last
// one stops it. The steps after the first check m_folder, so they fail at once when no drive came
// up.
class TstRun : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_home;
    // The HOME entry as bytes, just as it stands in a process's environment. Children inherit it,
    // which is how ours() finds them whatever their parent or process group is.
    QByteArray m_homeEntry;
    QProcessEnvironment m_env;
    std::unique_ptr<QProcess> m_run;
    // Grows only while the event loop runs, which the QTRY macros see to while they wait.
    QByteArray m_output;
    QString m_folder;
    QString m_runtime;
    // Stays true once any test has failed, so that cleanupTestCase knows to print the logs.
    bool m_failed = false;

    // ./run in a process group of its own, as a terminal starts a command.
    std::unique_ptr<QProcess> startRun(QByteArray *output)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(m_env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child between fork and exec, where only async-signal-safe calls are allowed.
        // With setpgid(0, 0) the child leads a group whose number is its own pid, which the Ctrl-C
        // test relies on when it signals the negative pid.
        p->setChildProcessModifier([] {
            ::setpgid(0, 0);
            // A shell cannot trap what it inherits as ignored.
            ::signal(SIGINT, SIG_DFL);
        });
        // Both pointers are captured raw, so the output buffer has to outlive the process. Callers
        // keep to this by using a member, or a local declared before the process.
        connect(p.get(), &QProcess::readyRead, this, [proc = p.get(), output] { *output += proc->readAll(); });
        p->start(QStringLiteral(VT_SOURCE_DIR "/run"), {});
        return p;
    }
    QString printedFolder() const
    {
        // The multiline option lets ^ and $ match at line breaks inside the output. Without a
        // match captured(1) is empty, which callers read as "no folder yet".
        static const QRegularExpression line(QStringLiteral("^Drive folder: (.+)$"), QRegularExpression::MultilineOption);
        return line.match(QString::fromUtf8(m_output)).captured(1);
    }
    QMap<int, QString> ours() const { return processesWith(m_homeEntry); }
    // The pieces ./run starts, by the names the kernel keeps (15 characters).
    static QMap<int, QString> pieces(const QMap<int, QString> &processes)
    {
        // Not dbus-daemon: the accessibility bus may start one of its own at any time.
        static const QStringList programs{QStringLiteral("vantrel-devback"), QStringLiteral("vantrel-filepro"),
                                          QStringLiteral("vantrel-tavisk"), QStringLiteral("Xvfb")};
        QMap<int, QString> found;
        for (auto it = processes.cbegin(); it != processes.cend(); ++it)
            if (programs.contains(it.value()))
                found.insert(it.key(), it.value());
        return found;
    }
    // The session bus ./run started for the pieces.
    QByteArray busPid() const
    {
        QFile f(m_runtime + QStringLiteral("/vantrel-tavisk-run/bus.pid"));
        // An empty result stands for a missing pid file. Its toInt() is 0, which is never a key of
        // ours(), so the checks on the bus then fail.
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }
    static QStringList names(const QMap<int, QString> &processes)
    {
        // The values come in pid order, which differs from run to run, hence the sort. Duplicates
        // stay in the list, so a second Xvfb would show.
        QStringList list = processes.values();
        list.sort();
        return list;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_home = m_root.filePath(QStringLiteral("home"));
        m_homeEntry = "HOME=" + QFile::encodeName(m_home);
        const QString runtime = m_runtime = m_root.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(m_home) && QDir().mkpath(runtime));
        // Open to the owner alone, as a runtime directory is expected to be.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        m_env = QProcessEnvironment::systemEnvironment();
        // keys() returns a list of its own, so removing while looping is fine. The loop has to
        // come before the inserts below, or it would take out the XDG_ and VANTREL_ values they
        // set.
        for (const QString &name : m_env.keys())
            if (name.startsWith(QLatin1String("VANTREL_")) || name.startsWith(QLatin1String("XDG_"))
                || name.startsWith(QLatin1String("QT_")))
                m_env.remove(name);
        // With these gone ./run finds neither a display nor a session bus, the case the first test
        // checks in its output.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
            m_env.remove(QString::fromLatin1(name));
        m_env.insert(QStringLiteral("HOME"), m_home);
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
        m_env.insert(QStringLiteral("XDG_STATE_HOME"), m_home + QStringLiteral("/.local/state"));
        m_env.insert(QStringLiteral("VANTREL_BUILD_DIR"), QStringLiteral(VT_BUILD_DIR));
        m_env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        // Only the start is awaited here; the long wait for the drive belongs to the first test.
        m_run = startRun(&m_output);
        QVERIFY2(m_run->waitForStarted(30000), qPrintable(m_run->errorString()));
    }

    // Called after each test function. currentTestFailed() speaks of that one function only, so
    // the result is gathered here.
    void cleanup() { m_failed = m_failed || QTest::currentTestFailed(); }

    void cleanupTestCase()
    {
        if (m_failed) {
            qWarning("./run printed:\n%s", m_output.constData());
            // The logs lie below m_root, which is deleted with this object, so their last 4000
            // bytes are printed now.
            QDirIterator logs(m_runtime, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
            while (logs.hasNext()) {
                QFile log(logs.next());
                if (log.open(QIODevice::ReadOnly))
                    qWarning("%s:\n%s", qPrintable(log.fileName()), log.readAll().right(4000).constData());
            }
        }
        // After a failure: nothing of this run outlives the test.
        for (int pid : ours().keys())
            ::kill(pid, SIGKILL);
        // Comes after the kill, so that no process is left serving the mount. The -z option
        // detaches even a busy mount, and it has to be gone before m_root deletes its folder tree.
        for (const QString &point : mountsBelow(m_home))
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), point});
        if (m_run && m_run->state() != QProcess::NotRunning) {
            m_run->kill();
            m_run->waitForFinished();
        }
    }

    void bringsUpTheDemoDriveWithoutADisplay()
    {
        // Installing, building, the backend, the daemon, the web engine and the sign-in: slow on
        // a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(!printedFolder().isEmpty() || m_run->state() == QProcess::NotRunning, 900000);
        m_folder = printedFolder();
        QVERIFY2(!m_folder.isEmpty(), m_output.constData());
        QVERIFY(m_output.contains("No display"));
        QVERIFY(m_output.contains("No session bus"));
        QVERIFY(m_output.contains("Demo sign-in: demo@vantrel.test / "));
        QCOMPARE(m_folder, m_home + QStringLiteral("/Vantrel/Northwind Studio"));
        QVERIFY(mountsBelow(m_home).contains(m_folder));

        const QStringList top = QDir(m_folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        QVERIFY2(top.contains(QStringLiteral("Projects")) && top.contains(QStringLiteral("Invoices")), qPrintable(top.join(u',')));
        QFile brief(m_folder + QStringLiteral("/Projects/Brief.txt"));
        QVERIFY2(brief.open(QIODevice::ReadOnly), qPrintable(brief.errorString()));
        // Read through the mounted folder, so this shows that contents arrive and not just names.
        QCOMPARE(brief.readAll(), QByteArray("Project brief: a calm, fast website for the studio.\n"));
    }

    void secondRunStartsNothingMore()
    {
        QVERIFY(!m_folder.isEmpty());
        const QMap<int, QString> before = pieces(ours());
        // Names are cut to 15 characters, so "vantrel-filepro" is the daemon. Exactly one of each
        // is expected.
        QCOMPARE(names(before), (QStringList{QStringLiteral("Xvfb"), QStringLiteral("vantrel-devback"),
                                             QStringLiteral("vantrel-filepro"), QStringLiteral("vantrel-tavisk")}));
        const QByteArray bus = busPid();
        // Ties the pid file to a living process of this home, and not to a number left behind.
        QVERIFY(ours().contains(bus.toInt()));

        QByteArray output;
        auto second = startRun(&output);
        QTRY_VERIFY_WITH_TIMEOUT(second->state() == QProcess::NotRunning, 600000);
        QVERIFY2(second->exitStatus() == QProcess::NormalExit && second->exitCode() == 0, output.constData());
        QVERIFY2(output.contains("The app already runs"), output.constData());
        QVERIFY2(output.contains("Drive folder: " + m_folder.toUtf8()), output.constData());
        // The very same processes, and no second of any.
        QCOMPARE(pieces(ours()), before);
        QCOMPARE(busPid(), bus);
        QVERIFY(ours().contains(bus.toInt()));
        QVERIFY(m_run->state() == QProcess::Running);
    }

    void ctrlCLeavesNothingRunningOrMounted()
    {
        QVERIFY(!m_folder.isEmpty());
        QVERIFY(!ours().isEmpty());
        // The negative number signals the whole process group, as a terminal does on Ctrl-C. It
        // works because startRun made the process the leader of its own group.
        QVERIFY(::kill(-pid_t(m_run->processId()), SIGINT) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_run->state() == QProcess::NotRunning, 300000);
        QVERIFY2(m_output.contains("Stopped."), m_output.constData());
        // 128 plus 2, the number of SIGINT: how shells report an end by Ctrl-C.
        QCOMPARE(m_run->exitCode(), 130);
        // Looks at the mount table itself, since a drive can stay mounted after the process that
        // served it is gone.
        QCOMPARE(mountsBelow(m_home), QStringList());
        // Killed helpers of the app may take a moment to be gone.
        QTRY_COMPARE_WITH_TIMEOUT(names(ours()), QStringList(), 60000);
    }
};

VT_TEST_MAIN(TstRun)
#include "tst_run.moc"

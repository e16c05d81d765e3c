// `cmake --install` into a prefix of its own: the desktop entry, the daemon's user unit naming
// the installed daemon, and an installed daemon that loads the installed plug-in, not the build's.
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// One install serves the whole class: initTestCase fills m_prefix, and the later tests read what
// lies below it. The daemon test is the one that changes that tree, moving the plug-in away for
// one row and putting it back.
class TstInstall : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_prefix;

    QByteArray installed(const QString &rel) const
    {
        QFile f(m_prefix + QLatin1Char('/') + rel);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString installedPlugin() const
    {
        // Takes the first match anywhere below the prefix, so the library folder's name does not
        // matter. The filter wants the exact file name, so a plug-in renamed to end in ".away" is
        // not found and the result is empty.
        QDirIterator it(m_prefix, {QStringLiteral("VantrelFilesProvider.so")}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_prefix = m_root.filePath(QStringLiteral("usr"));
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(VT_CMAKE), {QStringLiteral("--install"), QStringLiteral(VT_BUILD_DIR),
                                                 QStringLiteral("--prefix"), m_prefix});
        // Also false when cmake could not be started at all, so a wrong VT_CMAKE stops here and
        // not at the exit code.
        QVERIFY(install.waitForFinished(300000));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, install.readAll().constData());
    }

    void desktopEntryOpensTheScheme()
    {
        const QByteArray entry = installed(QStringLiteral("share/applications/vantrel-tavisk.desktop"));
        // The line breaks on both sides make this match a whole line: a longer Exec line that
        // merely contains these words would fail.
        QVERIFY(entry.contains("\nExec=vantrel-tavisk %U\n"));
        QVERIFY(entry.contains("\nMimeType=x-scheme-handler/vantrel;\n"));
        QVERIFY(QFileInfo(m_prefix + QStringLiteral("/bin/vantrel-tavisk")).isExecutable());
    }

    void userUnitStartsTheInstalledDaemon()
    {
        const QByteArray unit = installed(QStringLiteral("lib/systemd/user/vantrel-fileproviderd.service"));
        const QString daemon = m_prefix + QStringLiteral("/bin/vantrel-fileproviderd");
        // The path is built from the temporary prefix, so a unit that names a daemon in some other
        // place does not match.
        QVERIFY2(unit.contains("\nExecStart=" + QFile::encodeName(daemon) + '\n'), unit.constData());
        QVERIFY(unit.contains("\nType=dbus\nBusName=com.vantrel.tavisk.FileProvider\n"));
        QVERIFY(unit.contains("\nWantedBy=default.target\n"));
        QVERIFY(QFileInfo(daemon).isExecutable());
    }

    // The daemon loads its plug-in before it looks for the bus, so a bus that is not there tells
    // the two apart: 1 for no bus after a loaded plug-in, 2 for a plug-in that did not load.
    void installedDaemonLoadsTheInstalledPlugin_data()
    {
        QTest::addColumn<bool>("pluginInstalled");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("installed plug-in") << true << 1;
        QTest::newRow("installed plug-in removed") << false << 2;
    }
    void installedDaemonLoadsTheInstalledPlugin()
    {
        QFETCH(bool, pluginInstalled);
        QFETCH(int, exitCode);
        const QString plugin = installedPlugin();
        QVERIFY2(!plugin.isEmpty(), "no plug-in installed");
        QVERIFY2(!plugin.startsWith(QStringLiteral(VT_BUILD_DIR)), qPrintable(plugin));
        if (!pluginInstalled)
            QVERIFY(QFile::rename(plugin, plugin + QStringLiteral(".away")));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Dropped so that a value set where the tests run does not reach the daemon.
        env.remove(QStringLiteral("VANTREL_FILEPROVIDER_PLUGIN"));
        // Names a socket that the test never creates, so the daemon cannot reach the real session
        // bus and has to end by itself with one of the two exit codes.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + m_root.filePath(QStringLiteral("no-bus")));
        env.insert(QStringLiteral("HOME"), m_root.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_root.filePath(QStringLiteral("data")));
        // Makes Qt log to stderr, which the merged channels bring into the log shown on failure.
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        QProcess daemon;
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        daemon.start(m_prefix + QStringLiteral("/bin/vantrel-fileproviderd"),
                     {QStringLiteral("--no-mount"), QStringLiteral("--state"), m_root.filePath(QStringLiteral("state"))});
        QVERIFY(daemon.waitForFinished(120000));
        const QByteArray log = daemon.readAll();
        // Put back before the checks below, since a failing check returns from the function at
        // once and would leave the prefix without its plug-in.
        if (!pluginInstalled)
            QFile::rename(plugin + QStringLiteral(".away"), plugin);
        // Checked first because an exit code means nothing after a crash.
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QVERIFY2(daemon.exitCode() == exitCode, log.constData());
    }
};

VT_TEST_MAIN(TstInstall)
#include "tst_install.moc"

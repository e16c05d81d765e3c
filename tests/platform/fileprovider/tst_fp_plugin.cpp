/*
 * Runs a plug-in library through the real loading path and then through a host. The loader turns a
 * library path into an extension factory, the host uses that factory to serve a domain registered
 * in an in-process system, and the test checks both the host's state and the calls the system
 * recorded. A second, data-driven test checks that a failed load yields no factory and an error
 * text.
 */
#include "fileprovider/Host.h"
#include "fileprovider/InProcessSystem.h"
#include "fileprovider/PluginLoader.h"
#include "tests/support/TestMain.h"

#include <QTemporaryDir>

using namespace vt::fp;

class TestPlugin : public QObject {
    Q_OBJECT
private slots:
    void hostServesAPluginExtension()
    {
        QTemporaryDir dir;
        auto system = std::make_shared<InProcessSystem>(dir.path());
        system->addDomain(Domain(QStringLiteral("org-7"), QStringLiteral("Seven")), [](OptionalError) {});
        QString error;
        ExtensionFactory factory = PluginLoader::load(QStringLiteral(TEST_PLUGIN_PATH), system, &error);
        QVERIFY2(factory, qPrintable(error));

        Host host(system, factory);
        host.start();
        // Reaching idle takes time after start(), so this polls for up to 30 seconds; the checks
        // below rely on that phase.
        QTRY_COMPARE_WITH_TIMEOUT(host.phase(QStringLiteral("org-7")), Host::Phase::idle, 30000);
        const auto items = host.items(QStringLiteral("org-7"));
        // QCOMPARE returns from the test on a mismatch, so begin() below is not dereferenced on an
        // empty result.
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.begin()->name, QStringLiteral("Seven"));
        QCOMPARE(*host.syncAnchor(QStringLiteral("org-7")), SyncAnchor("start"));

        // The plug-in found its manager through the service the host passed in.
        const auto calls = system->calls();
        QVERIFY(std::any_of(calls.begin(), calls.end(), [](const ManagerCall &c) {
            return c.kind == ManagerCall::reimportItems && c.domainIdentifier == QLatin1String("org-7");
        }));

        // Its other protocols are reachable from the host's side.
        auto *thumbnails = dynamic_cast<ThumbnailProviding *>(host.extension(QStringLiteral("org-7")).get());
        QVERIFY(thumbnails);
        int perThumbnail = 0;
        bool completed = false;
        // Both callbacks capture locals by reference and the counts are checked with no wait, so
        // the plug-in has to finish both thumbnails before this call returns.
        auto progress = thumbnails->fetchThumbnails({ItemIdentifier(QStringLiteral("a")), ItemIdentifier(QStringLiteral("b"))},
                                                    QSize(64, 64),
                                                    [&](const ItemIdentifier &, std::optional<QByteArray> data, OptionalError e) {
                                                        // A failure here leaves only the lambda, which skips
                                                        // the increment, so the count of 2 below would fail
                                                        // as well.
                                                        QVERIFY(!data && !e);
                                                        ++perThumbnail;
                                                    },
                                                    [&](OptionalError e) { completed = !e; });
        QCOMPARE(perThumbnail, 2);
        QVERIFY(completed);
        QCOMPARE(progress->completedUnitCount(), 2);
    }

    void loadFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // An empty expected text means that any non-empty error passes.
        QTest::newRow("missing file") << QStringLiteral("/nonexistent/libnothing.so") << QString();
        QTest::newRow("not a plug-in") << QStringLiteral(NOT_A_PLUGIN_PATH)
                                       << QStringLiteral("not a file provider extension plug-in");
    }
    void loadFailures()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QString error;
        // A null system is enough here because both rows must fail to load.
        QVERIFY(!PluginLoader::load(path, nullptr, &error));
        QVERIFY(!error.isEmpty());
        if (!expected.isEmpty())
            QVERIFY2(error.contains(expected), qPrintable(error));
    }
};

VT_TEST_MAIN(TestPlugin)
#include "tst_fp_plugin.moc"

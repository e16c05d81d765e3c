/*
 * Loads the extension as a real plugin and drives it through the factory that the loader returns.
 * The environment, the container and the in-process system are set up once, before the load, and
 * shared by the tests, which create an extension for a domain and ask it for items through
 * callbacks. One test expects its answer before the call returns; the other waits for an answer
 * from another thread and then checks the single request the stub server recorded.
 */
#include "async/Clock.h"
#include "fileprovider/InProcessSystem.h"
#include "fileprovider/PluginLoader.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

using namespace vt;
using namespace vt::test;
using fp::ItemIdentifier;

namespace {

// "session.json" as the app writes it, with times as seconds since 2001-01-01 UTC.
QByteArray sessionExpiringAt(const QDateTime &when)
{
    // Kept as a double, so fractions of a second survive; one minute past the reference date would
    // be 60.
    const double reference = toReferenceSeconds(when);
    return QJsonDocument(QJsonObject{{"accessToken", "access-old"},
                                     {"refreshToken", "refresh-old"},
                                     {"expiresAt", reference},
                                     {"userId", "user-1"},
                                     {"email", ""}})
        .toJson();
}

} // namespace

// Members are destroyed in reverse order, so the factory goes first, while the system, the
// container and the directories still exist.
class TestPlugin : public QObject {
    Q_OBJECT

    StubServer m_stub;
    QTemporaryDir m_defaults;
    QTemporaryDir m_state;
    std::unique_ptr<TempContainer> m_container;
    std::shared_ptr<fp::InProcessSystem> m_system;
    fp::ExtensionFactory m_factory;

private slots:
    void initTestCase()
    {
        // Both variables are set before the plugin is loaded, so code reading them during the load
        // already sees the stub's address and the temporary directory.
        qputenv("VANTREL_API_BASE_URL", m_stub.url().toString().toUtf8());
        qputenv("VANTREL_DEFAULTS_DIR", m_defaults.path().toUtf8());
        m_container = std::make_unique<TempContainer>();
        m_system = std::make_shared<fp::InProcessSystem>(m_state.path());
        QString error;
        m_factory = fp::PluginLoader::load(QStringLiteral(EXTENSION_PLUGIN_PATH), m_system, &error);
        // A failure here makes Qt Test skip the test slots, so they can call the factory without
        // checking it.
        QVERIFY2(bool(m_factory), qPrintable(error));
    }

    void rootAnswersAtOnce()
    {
        auto extension = m_factory(fp::Domain("org-1", "Acme"));
        QVERIFY(extension);
        int calls = 0;
        QString name;
        extension->item(ItemIdentifier::rootContainer(), {}, [&](fp::ItemPtr item, fp::OptionalError error) {
            ++calls;
            // A failing QVERIFY returns from this lambda only. The count is raised before it, so
            // the check on calls still holds.
            QVERIFY(!error);
            name = item->filename();
        });
        // There is no waiting in between, so the callback must have run inside item().
        QCOMPARE(calls, 1);
        QCOMPARE(name, QStringLiteral("Vantrel Files"));
    }

    // The lookup runs on the extension's own thread, and the extension knows itself as one:
    // it still uses a session that expired a minute ago instead of refreshing it first.
    void lookupRunsOnTheExtensionThreadAsAnExtension()
    {
        QFile session(m_container->file("session.json"));
        QVERIFY(session.open(QIODevice::WriteOnly));
        session.write(sessionExpiringAt(Clock::shared().now().addSecs(-60)));
        // Closing flushes the data, so the whole session is on disk before the extension is
        // created.
        session.close();
        m_stub.setHandler([](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (r.path.endsWith("org-files-sync-v1"))
                return StubResponse::json(200, QJsonObject{{"item", QJsonObject{{"id", "a1"},
                                                                                 {"kind", "file"},
                                                                                 {"name", "A.txt"},
                                                                                 {"version", 3},
                                                                                 {"size_bytes", 1},
                                                                                 {"tier", "ready"},
                                                                                 {"status", "live"}}}});
            // Any other path, a token refresh included, gets an error and still counts as a
            // request.
            return StubResponse::json(500, QJsonObject{{"error", "unexpected"}});
        });

        auto extension = m_factory(fp::Domain("org-1", "Acme"));
        QMutex mutex;
        int calls = 0;
        QThread *thread = nullptr;
        QString name;
        auto progress = extension->item(ItemIdentifier("a1"), {}, [&](fp::ItemPtr item, fp::OptionalError error) {
            // The callback runs on the extension's thread while the test polls, so both sides take
            // the mutex for these locals.
            QMutexLocker lock(&mutex);
            ++calls;
            thread = QThread::currentThread();
            // On failure the error text lands in name, so the later comparison prints the cause.
            name = item ? item->filename() : (error ? error->localizedDescription() : QString());
        });
        // Keeps this thread's event loop running between polls, and takes the lock anew for each
        // poll so that the callback can get in.
        QTRY_VERIFY_WITH_TIMEOUT([&] { QMutexLocker lock(&mutex); return calls == 1; }(), 10000);
        // Polled separately, since progress may be completed a moment after the callback has been
        // called.
        QTRY_COMPARE_WITH_TIMEOUT(progress->completedUnitCount(), 1, 30000);
        QMutexLocker lock(&mutex);
        QCOMPARE(name, QStringLiteral("A.txt"));
        QVERIFY(thread && thread != QThread::currentThread());
        // Exactly one request means that no refresh came before the lookup; the old token in the
        // next check confirms it.
        QCOMPARE(m_stub.requestCount(), 1);
        QCOMPARE(m_stub.requests().at(0).header("authorization"), QByteArray("Bearer access-old"));
        // The domain's identifier is what the server receives as the organization.
        QCOMPARE(m_stub.requests().at(0).json().toObject().value("organization_id"), QJsonValue("org-1"));
    }
};

VT_TEST_MAIN(TestPlugin)
#include "tst_extension_plugin.moc"

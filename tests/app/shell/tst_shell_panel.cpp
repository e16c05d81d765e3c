// The tray panel's own data: storage summaries from the backend's remote procedure with their
// one-minute throttle, the restoring count from the restore markers, and the rupee texts.
#include "drive/DriveModel.h"
#include "tests/support/FakeClock.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "shell/StatusPanelModel.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempContainer.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocale>

using namespace vt;
using namespace vt::test;

namespace {

// The access token given here is the one storageReplies() expects back in the Authorization
// header.
QCoro::Task<StoredSession> fixedSession()
{
    StoredSession s;
    s.accessToken = QStringLiteral("access-1");
    s.refreshToken = QStringLiteral("refresh-1");
    s.userId = QStringLiteral("user-1");
    co_return s;
}

QCoro::Task<StoredSession> noSession()
{
    // The co_return below is never reached but makes this function a coroutine. Without it the
    // exception would leave the plain call instead of arriving where the task is awaited.
    throw AuthError::notSignedIn();
    co_return StoredSession();
}

} // namespace

// Each test builds a StatusPanelModel around a function that supplies the session. The panel's
// requests go to m_stub through the environment set in initTestCase(), its one-minute limit runs
// on m_clock, and the restore markers are files in m_container. Stub and clock last for the whole
// run, while the container is new for each test and data row.
class ShellPanelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StubServer> m_stub;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<TempContainer> m_container;

    // Opening for writing empties the file, so a second marker for the same organization replaces
    // the first.
    void writeMarker(const QString &org, const QByteArray &json)
    {
        QFile f(m_container->file(QStringLiteral("restoring-") + org + QStringLiteral(".json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(json);
    }

    std::optional<StorageSummary> fetch(StatusPanelModel &panel, const QString &org)
    {
        // The outer optional tells whether the answer has come, the inner one whether it holds a
        // summary. A plain optional could not tell "no summary" from "still waiting".
        std::optional<std::optional<StorageSummary>> answer;
        auto task = [&]() -> QCoro::Task<void> {
            auto fetching = panel.fetchStorageSummary(org);
            answer = co_await fetching;
        }();
        // QTRY_VERIFY leaves its function with a bare return, which fetch() cannot have because it
        // returns a value, so it sits in a void lambda. After a timeout the failure is recorded
        // and fetch() returns no summary.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 20000); }();
        return answer.value_or(std::nullopt);
    }

private slots:
    void initTestCase()
    {
        m_stub = std::make_unique<StubServer>();
        // Set before the first panel is made, so that no request goes to a real backend.
        qputenv("VANTREL_API_BASE_URL", m_stub->url().toString().toUtf8());
        qputenv("VANTREL_PUBLISHABLE_KEY", "sb_publishable_panel-test-key");
        m_clock = std::make_unique<FakeClock>();
        // From here on time moves only when a test advances it.
        m_clock->install();
    }

    void init()
    {
        m_stub->clear();
        // The old one puts the environment back first.
        m_container.reset();
        m_container = std::make_unique<TempContainer>();
    }

    void storageReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("charged");
        QTest::addColumn<qint64>("creditLeft");
        // Credit left is the balance plus the limit: 30000 + 50000 = 80000. The unknown key "x" is
        // ignored.
        QTest::newRow("full") << 200 << QByteArray(R"({"ok":true,"month_charged_paise":12345,"balance_paise":30000,"credit_limit_paise":50000,"x":1})")
                              << true << qint64(12345) << qint64(80000);
        // Amounts that are missing count as 0; only "ok" is required.
        QTest::newRow("no amounts") << 200 << QByteArray(R"({"ok":true})") << true << qint64(0) << qint64(0);
        // 99.9 is cut to 99, not rounded. The balance is text and counts as 0, so the credit left
        // is 0 + (-250) = -250.
        QTest::newRow("fraction and wrong types") << 200 << QByteArray(R"({"ok":true,"month_charged_paise":99.9,"balance_paise":"5","credit_limit_paise":-250})")
                                                  << true << qint64(99) << qint64(-250);
        // This is 2^53 + 1, which a double cannot hold and would turn into ...992, so the amount
        // has to be read as an integer.
        QTest::newRow("beyond double precision") << 200 << QByteArray(R"({"ok":true,"month_charged_paise":9007199254740993})")
                                                 << true << qint64(9007199254740993) << qint64(0);
        QTest::newRow("without ok") << 200 << QByteArray(R"({"month_charged_paise":1})") << false << qint64(0) << qint64(0);
        QTest::newRow("ok false") << 200 << QByteArray(R"({"ok":false})") << false << qint64(0) << qint64(0);
        QTest::newRow("ok as text") << 200 << QByteArray(R"({"ok":"true"})") << false << qint64(0) << qint64(0);
        QTest::newRow("status 500") << 500 << QByteArray(R"({"ok":true})") << false << qint64(0) << qint64(0);
        QTest::newRow("not an object") << 200 << QByteArray("[true]") << false << qint64(0) << qint64(0);
        // The balance is the largest qint64, so adding 1 would overflow. The reply is given up as
        // a whole instead of showing a wrapped amount.
        QTest::newRow("credit overflows") << 200 << QByteArray(R"({"ok":true,"balance_paise":9223372036854775807,"credit_limit_paise":1})")
                                          << false << qint64(0) << qint64(0);
    }

    void storageReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, present);
        QFETCH(qint64, charged);
        QFETCH(qint64, creditLeft);
        m_stub->enqueue(StubResponse::text(status, body).withHeader("Content-Type", "application/json"));
        StatusPanelModel panel([] { return fixedSession(); });
        const auto summary = fetch(panel, QStringLiteral("org-1"));
        QCOMPARE(summary.has_value(), present);
        // Rows without a summary carry zeros for the amounts, and these are not compared.
        if (present)
            QCOMPARE(*summary, (StorageSummary{charged, creditLeft}));

        // One request for each row, so a bad reply or status 500 is not tried again within the
        // same fetch.
        QCOMPARE(m_stub->requestCount(), 1);
        const RecordedRequest &r = m_stub->requests().first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, QStringLiteral("/rest/v1/rpc/get_file_storage_summary_v2"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer access-1"));
        QCOMPARE(r.header("apikey"), QByteArray("sb_publishable_panel-test-key"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.json(), QJsonValue(QJsonObject{{QStringLiteral("p_organization_id"), QStringLiteral("org-1")}}));
    }

    void noSessionNoRequest()
    {
        StatusPanelModel panel([] { return noSession(); });
        // The exception from the session is turned into "no summary". No request is sent, as there
        // is no token to send with it.
        QCOMPARE(fetch(panel, QStringLiteral("org-1")), std::nullopt);
        QCOMPARE(m_stub->requestCount(), 0);
    }

    void storageRefetchedOncePerMinute()
    {
        DriveModel drive;
        drive.setConnected({QStringLiteral("o1"), QStringLiteral("o2")});
        m_stub->setHandler([](const RecordedRequest &r) -> std::optional<StubResponse> {
            if (r.json().toObject().value(QStringLiteral("p_organization_id")) == QStringLiteral("o2"))
                return StubResponse::text(500, "{}");
            return StubResponse::text(200, R"({"ok":true,"month_charged_paise":100})");
        });
        StatusPanelModel panel([] { return fixedSession(); });
        // Stands for one opening of the panel: a refresh that is waited for until it ends, whether
        // or not it sends requests.
        const auto open = [&] {
            auto task = panel.refresh(drive);
            QTRY_VERIFY_WITH_TIMEOUT(finished(task), 20000);
        };
        open();
        QCOMPARE(m_stub->requestCount(), 2);
        // o2 was answered with status 500 and gets no entry at all, rather than one with zeros.
        QCOMPARE(panel.storage().keys(), QList<QString>{QStringLiteral("o1")});
        QCOMPARE(panel.storage().value(QStringLiteral("o1")).monthChargedPaise, qint64(100));
        QCOMPARE(panel.storageLoadedAt(), m_clock->now());

        // 59.9 seconds is still inside the minute, so the count stays at 2. The 0.1 added below
        // makes it 60, and that is already enough for a new pass.
        m_clock->advanceSeconds(59.9);
        open();
        QCOMPARE(m_stub->requestCount(), 2);

        // A failed pass is stamped too, and drops the organization it failed for.
        m_clock->advanceSeconds(0.1);
        m_stub->setHandler([](const RecordedRequest &) { return StubResponse::text(200, R"({"ok":false})"); });
        open();
        // Two organizations asked again: 2 + 2 = 4.
        QCOMPARE(m_stub->requestCount(), 4);
        QVERIFY(panel.storage().isEmpty());
        // Only 30 seconds after the failed pass, so that pass holds requests back just as a
        // successful one does.
        m_clock->advanceSeconds(30);
        open();
        QCOMPARE(m_stub->requestCount(), 4);
        m_stub->setHandler({});
    }

    void restoringCountsConnectedMarkers()
    {
        DriveModel drive;
        drive.setConnected({QStringLiteral("o1"), QStringLiteral("o2"), QStringLiteral("o3")});
        writeMarker(QStringLiteral("o1"), R"({"i1":"a","i2":"b","i3":"c"})");
        writeMarker(QStringLiteral("o2"), R"({"i4":"d","i5":"e"})");
        writeMarker(QStringLiteral("o3"), "garbage");
        writeMarker(QStringLiteral("o4"), R"({"i6":"f"})"); // not connected
        // 3 from o1 and 2 from o2 make 5. The unreadable marker of o3 adds nothing, and o4 is not
        // in the list passed in.
        QCOMPARE(StatusPanelModel::restoreCount(drive.connected()), 5);
        // A single value that is not text makes the whole marker count as 0, not just that entry,
        // so only the 3 of o1 remain.
        writeMarker(QStringLiteral("o2"), R"({"i4":"d","i5":7})");
        QCOMPARE(StatusPanelModel::restoreCount(drive.connected()), 3);
        QCOMPARE(StatusPanelModel::restoreCount({}), 0);
    }

    void rupees_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<qint64>("paise");
        QTest::addColumn<QString>("text");
        const QLocale india(QLocale::English, QLocale::India);
        QTest::newRow("800 rupees") << india << qint64(80000) << QStringLiteral("\u20B9800");
        QTest::newRow("zero") << india << qint64(0) << QStringLiteral("\u20B90");
        // 199 paise are 1.99 rupees, shown rounded to 2 and without decimals.
        QTest::newRow("rounded") << india << qint64(199) << QStringLiteral("\u20B92");
        // 12345678 paise are 123456.78 rupees, rounded to 123457. The Indian form groups the last
        // three digits and then pairs.
        QTest::newRow("grouped") << india << qint64(12345678) << QStringLiteral("\u20B91,23,457");
        // Separators and the place of the sign come from the locale: dots here, and the sign after
        // a no-break space.
        QTest::newRow("German form") << QLocale(QLocale::German, QLocale::Germany) << qint64(123456700) << QStringLiteral("1.234.567\u00A0\u20B9");
    }

    void rupees()
    {
        QFETCH(QLocale, locale);
        QFETCH(qint64, paise);
        QFETCH(QString, text);
        // A default-constructed QLocale is a copy of the current default. It is put back before
        // the comparison, because a failing QCOMPARE returns at once and would leave the row's
        // locale set for later tests.
        const QLocale saved;
        QLocale::setDefault(locale);
        const QString got = rupeesText(paise);
        QLocale::setDefault(saved);
        QCOMPARE(got, text);
    }
};

VT_TEST_MAIN(ShellPanelTest)
#include "tst_shell_panel.moc"

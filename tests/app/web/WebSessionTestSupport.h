#pragma once

#include "drive/DriveModel.h"
#include "tests/support/FakeClock.h"
#include "fileprovider/InProcessSystem.h"
#include "tests/app/drive/RealtimeTestSupport.h"
#include "tests/shared/sync/SyncTestSupport.h"
#include "sync/Whoami.h"

#include <QTest>
#include <QWebEnginePage>

#include <memory>
#include <optional>

namespace vt::test {

// Everything the engine and the app keep goes into the test's own folder.
inline void keepUserFilesIn(const QString &home)
{
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
}

// A script's answer in the page's main frame; a text saying so when none came.
inline QVariant runScript(QWebEnginePage *page, const QString &script)
{
    auto answer = std::make_shared<std::optional<QVariant>>();
    page->runJavaScript(script, [answer](const QVariant &v) { *answer = v; });
    if (!QTest::qWaitFor([&] { return answer->has_value(); }, 30000))
        return QStringLiteral("<no answer>");
    return **answer;
}

// Runs `task` on the event loop until it ends; none when it failed or did not end.
template<typename T>
std::optional<std::shared_ptr<Outcome<T>>> finish(QCoro::Task<T> task, int timeoutMs = 60000)
{
    auto out = std::make_shared<Outcome<T>>();
    auto driver = captureInto(std::move(task), out);
    if (!QTest::qWaitFor([&] { return out->done; }, timeoutMs) || out->error)
        return std::nullopt;
    return out;
}

// The app's drive model with the in-process File Provider system and scripted realtime
// connections, put in place as the shared one for its lifetime.
class DriveModelFixture {
public:
    DriveModelFixture(FakeClock &clock, RandomSource &random, const QString &stateDirectory)
        : system(std::make_shared<fp::InProcessSystem>(stateDirectory)), channels(clock)
    {
        WhoamiCache::shared().clearForTesting();
        fp::setDomainService(system);
        RealtimeEnvironment env;
        env.clock = &clock;
        env.random = &random;
        env.connect = channels.factory();
        env.url = QUrl(QStringLiteral("wss://realtime.test/socket"));
        env.deviceId = QStringLiteral("this-device");
        model = std::make_unique<DriveModel>(env);
        DriveModel::setSharedForTesting(model.get());
    }
    ~DriveModelFixture()
    {
        // The sockets and the poll stop before the model goes.
        model->setSession(std::nullopt);
        model->updateNudges();
        DriveModel::setSharedForTesting(nullptr);
        model.reset();
        FakeClock::settle();
        fp::setDomainService(nullptr);
    }
    DriveModelFixture(const DriveModelFixture &) = delete;
    DriveModelFixture &operator=(const DriveModelFixture &) = delete;

    std::shared_ptr<fp::InProcessSystem> system;
    FakeChannels channels;
    std::unique_ptr<DriveModel> model;
};

} // namespace vt::test

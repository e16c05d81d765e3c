#pragma once

#include <QProcess>
#include <QString>
#include <QTest>

#include <memory>

namespace vt::test {

// Starts a session bus of the test's own in `bus` and sets `address` to where it listens.
// Call through CHECKED: a bus that does not start fails the test.
inline void startPrivateBus(std::unique_ptr<QProcess> &bus, QString &address)
{
    bus = std::make_unique<QProcess>();
    bus->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(bus->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(bus->canReadLine(), 10000);
    address = QString::fromLatin1(bus->readLine().trimmed());
    QVERIFY(!address.isEmpty());
}

} // namespace vt::test

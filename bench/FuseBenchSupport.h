// What the benchmarks on a domain's folder share: a fake drive served by an in-process host and
// mounted, and programs timed while this process's loop answers the mount.
#pragma once

#include "tests/fileproviderd/FakeDrive.h"
#include "fileproviderd/FuseMount.h"
#include "fileprovider/Host.h"
#include "fileprovider/InProcessSystem.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <functional>
#include <memory>

namespace vt::bench {

// Runs a program to its end while the loop answers the mount; returns its wall time in ms.
inline double timed(const QStringList &command, int *code = nullptr, QByteArray *out = nullptr)
{
    QProcess p;
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    // Output nobody asked for goes nowhere: kept, a `cat` of a big file would pile it all up
    // in this process, which is the daemon whose memory the benchmarks read.
    if (!out)
        p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(command.first(), command.mid(1));
    loop.exec();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (code)
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (out)
        *out = p.readAllStandardOutput();
    return ms;
}

inline void waitUntil(const std::function<bool()> &done)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    loop.exec();
}

// The domain "bench" on a fake drive, kept below `dir`. Fill `drive`, then mount().
class BenchDomain {
public:
    explicit BenchDomain(const QString &dir)
        : drive(std::make_shared<fpd::test::Drive>())
        , m_dir(dir)
    {
        drive->tempDir = m_dir + QStringLiteral("/server-tmp");
        QDir().mkpath(drive->tempDir);
    }
    ~BenchDomain()
    {
        if (m_mount)
            m_mount->unmount();
    }

    // Starts the host, waits for the first enumeration and mounts the folder at `root`.
    bool mount(QString *why)
    {
        m_system = std::make_shared<fp::InProcessSystem>(m_dir + QStringLiteral("/state"));
        auto served = drive;
        host = std::make_unique<fp::Host>(m_system, [served](const fp::Domain &d) {
            return std::make_shared<fpd::test::DriveExtension>(d, served);
        });
        host->setVisibleRoot(m_dir + QStringLiteral("/mnt"));
        // As the daemon holds saves back.
        host->setSendDelay(fp::Host::burstQuiet, fp::Host::burstLongest);
        m_system->addDomain(fp::Domain(id, QStringLiteral("Bench")), [](fp::OptionalError) {});
        host->start();
        waitUntil([&] { return host->isIdle(id) && host->syncAnchor(id); });
        root = *host->userVisiblePath(id, fp::ItemIdentifier::rootContainer());
        m_mount = std::make_unique<fpd::FuseMount>(host.get(), id, root);
        if (m_mount->mount(why))
            return true;
        m_mount.reset();
        return false;
    }

    const fpd::FuseMount *folder() const { return m_mount.get(); }

    const QString id = QStringLiteral("bench");
    std::shared_ptr<fpd::test::Drive> drive;
    std::unique_ptr<fp::Host> host;
    QString root;

private:
    QString m_dir;
    std::shared_ptr<fp::InProcessSystem> m_system;
    std::unique_ptr<fpd::FuseMount> m_mount;
};

} // namespace vt::bench

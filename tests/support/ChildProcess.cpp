/*
 * Runs the current executable again as a child process and talks to it through its standard
 * output. The parent passes a marker argument and a role name. In the child, runChildIfAsked()
 * uses that name to pick a function from a registry that must be filled beforehand.
 */
#include "tests/support/ChildProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>

namespace vt::test {

namespace {
QHash<QString, ChildRole> &roles()
{
    // Built on first use, so registrars that run during static initialisation find it ready
    // whatever the order of source files.
    static QHash<QString, ChildRole> r;
    return r;
}
} // namespace

void registerChildRole(const QString &role, ChildRole fn) { roles().insert(role, std::move(fn)); }

std::unique_ptr<QProcess> startChild(const QString &role, const QStringList &args, const QProcessEnvironment &env)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->setReadChannel(QProcess::StandardOutput);
    p->start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--vt-child"), role} + args);
    p->waitForStarted(30000);
    return p;
}

QByteArray readChildLine(QProcess &p, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!p.canReadLine()) {
        if (deadline.hasExpired() || p.state() == QProcess::NotRunning)
            break;
        p.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    if (!p.canReadLine())
        return {};
    return p.readLine().trimmed();
}

int runChildIfAsked(int argc, char **argv)
{
    if (argc < 3 || QByteArray(argv[1]) != "--vt-child")
        return -1;
    const QString role = QString::fromLocal8Bit(argv[2]);
    QStringList args;
    for (int i = 3; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    auto fn = roles().value(role);
    // Differs from -1, which would tell the caller that this is not a child.
    if (!fn)
        return 99;
    return fn(args);
}

} // namespace vt::test

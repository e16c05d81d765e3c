/*
 * Decides whether this process becomes the running app, hands its URLs to the one already running,
 * or gives up. A file lock settles who is first, and a session bus name is how later starts reach
 * the holder; if the lock file can't be opened, the bus name decides. start() retries both for a
 * limited time, because another process may be between the two steps or just ending. In the
 * running app, the forwarded calls arrive at Open() and Reopen(), which pass them on as signals.
 */
#include "app/SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vt {

namespace {

// How long a start waits for a running app that is between taking the lock and its bus name,
// or for one that is ending: 100 tries, 100 ms apart.
constexpr int waitTries = 100;
constexpr unsigned long waitStepMs = 100;
constexpr int answerTimeoutMs = 10000;

QString stateHome()
{
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return state;
    return QDir::homePath() + QStringLiteral("/.local/state");
}

} // namespace

QString InstanceLock::defaultPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The runtime folder has to exist already. The fallback folder need not, as tryLock() creates
    // it.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + QStringLiteral("/vantrel-tavisk.lock");
    return stateHome() + QStringLiteral("/vantrel-tavisk/vantrel-tavisk.lock");
}

InstanceLock::InstanceLock(QString path) : m_path(std::move(path)) {}

InstanceLock::~InstanceLock()
{
    // Closing the descriptor releases the lock. The file stays: if it were deleted, one process
    // could lock the removed file while another locks a new one of the same name.
    if (m_fd >= 0)
        ::close(m_fd);
}

bool InstanceLock::tryLock()
{
    if (m_held)
        return true;
    // The descriptor is kept when the lock turns out to be taken. Later tries reuse it, isOpen()
    // tells that case from a failed open, and holderPid() reads through it.
    if (m_fd < 0) {
        const QString folder = QFileInfo(m_path).absolutePath();
        if (!QFileInfo(folder).isDir()) {
            QDir().mkpath(folder);
            // Only a folder made here gets owner-only rights; an existing one keeps its own.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // Close-on-exec: a program the app starts must not keep the lock after the app ends.
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return false;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    m_held = true;
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // Emptied first, or a shorter id would leave old digits behind: "987" written over "12345"
    // would read "987", newline, "5". A failed write is ignored, because the lock counts and the
    // id only serves messages.
    if (::ftruncate(m_fd, 0) == 0)
        (void)!::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0);
    return true;
}

qint64 InstanceLock::holderPid() const
{
    if (m_fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t n = ::pread(m_fd, text, sizeof text - 1, 0);
    // Gives 0 for an empty file, as when the holder has the lock but has not written its id yet,
    // and for text that is not a number.
    return n > 0 ? QByteArray(text, n).trimmed().toLongLong() : 0;
}

QString SingleInstance::serviceName() { return QStringLiteral(VANTREL_BUNDLE_ID); }
QString SingleInstance::objectPath() { return QStringLiteral("/app"); }

SingleInstance::SingleInstance(QDBusConnection bus, QString lockPath, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_lock(std::move(lockPath))
{
}

SingleInstance::Start SingleInstance::start(const QList<QUrl> &urls)
{
    for (int attempt = 0;; ++attempt) {
        const bool locked = m_lock.tryLock();
        if (!locked && !m_lock.isOpen())
            qWarning("vantrel-tavisk: cannot open %s; only the bus name keeps this the one instance",
                     qPrintable(m_lock.path()));
        // Without a bus nothing can be claimed or forwarded, so the app simply runs.
        if (locked || !m_lock.isOpen()) {
            // The lock is ours: the bus name follows, unless a copy outside this lock has it.
            if (!m_bus.isConnected() || claim())
                return Start::run;
            if (forward(urls))
                return Start::forwarded;
            // Its owner may be one just killed whose name the bus has not let go yet.
            for (int i = 0; i < waitTries; ++i) {
                // Up to 100 waits of 100 ms, about ten seconds, and the first successful claim
                // ends them.
                QThread::msleep(waitStepMs);
                if (claim())
                    return Start::run;
            }
            m_refusal = QStringLiteral("another copy of Vantrel Tavisk holds its name on the session bus and does not "
                                       "answer; not starting a second copy");
            return Start::refused;
        }
        const qint64 pid = m_lock.holderPid();
        const QString running = pid > 0 ? QStringLiteral("Vantrel Tavisk is already running (process %1)").arg(pid)
                                        : QStringLiteral("Vantrel Tavisk is already running");
        if (!m_bus.isConnected()) {
            m_refusal = running + QStringLiteral(", and this start has no session bus to reach it; not starting a second copy");
            return Start::refused;
        }
        // The holder has the lock and someone answers to the name, so the URLs go there. A failed
        // call is final here and is not retried.
        if (nameTaken()) {
            if (forward(urls))
                return Start::forwarded;
            m_refusal = running + QStringLiteral(" and does not answer; not starting a second copy");
            return Start::refused;
        }
        // Still starting (the lock comes before the name), ending, or on another bus.
        if (attempt >= waitTries) {
            m_refusal = running + QStringLiteral(", but not on this session bus; not starting a second copy");
            return Start::refused;
        }
        QThread::msleep(waitStepMs);
    }
}

bool SingleInstance::nameTaken() const
{
    QDBusConnectionInterface *bus = m_bus.interface();
    return bus && bus->isServiceRegistered(serviceName()).value();
}

bool SingleInstance::claim()
{
    if (!m_bus.isConnected())
        return false;
    // The object first, so that a start forwarding the moment the name appears finds it.
    if (!m_bus.registerObject(objectPath(), this, QDBusConnection::ExportScriptableSlots))
        return false;
    if (m_bus.registerService(serviceName()))
        return true;
    // The object is withdrawn again, because start() calls claim() repeatedly and a path still
    // occupied would make the next registerObject() fail.
    m_bus.unregisterObject(objectPath());
    return false;
}

bool SingleInstance::forward(const QList<QUrl> &urls) const
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage call;
    if (urls.isEmpty()) {
        call = QDBusMessage::createMethodCall(serviceName(), objectPath(), QStringLiteral("com.vantrel.tavisk.App"),
                                              QStringLiteral("Reopen"));
    } else {
        QStringList texts;
        for (const QUrl &u : urls)
            texts << u.toString(QUrl::FullyEncoded);
        call = QDBusMessage::createMethodCall(serviceName(), objectPath(), QStringLiteral("com.vantrel.tavisk.App"),
                                              QStringLiteral("Open"));
        call << texts;
    }
    // Blocks for up to ten seconds. An error reply or a timeout counts as not reached.
    return m_bus.call(call, QDBus::Block, answerTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Open(const QStringList &urls)
{
    QList<QUrl> list;
    // Strict parsing suits the fully encoded text that forward() sends. A text that doesn't parse
    // stays in the list as an invalid URL.
    for (const QString &u : urls)
        list << QUrl(u, QUrl::StrictMode);
    emit urlsReceived(list);
}

void SingleInstance::Reopen() { emit reopenRequested(); }

QList<QUrl> urlArguments(const QStringList &arguments)
{
    QList<QUrl> urls;
    // Starts at 1 to skip the program's own name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(QLatin1String("vantrel:"), Qt::CaseInsensitive))
            urls << QUrl(arguments[i]);
    }
    return urls;
}

} // namespace vt

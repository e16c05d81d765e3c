/*
 * Writes each message to the journal's datagram socket and falls back to syslog when that fails.
 * info() builds the field list and opens a socket for that one entry, so no connection is kept
 * between calls. The socket path is looked up under a mutex for each entry, so an override applies
 * from the next message on.
 */
#include "drive/SystemLog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

namespace vt {

namespace {

QMutex g_mutex;
QString g_socketOverride;

QString journalSocket()
{
    QMutexLocker lock(&g_mutex);
    return g_socketOverride.isEmpty() ? QStringLiteral("/run/systemd/journal/socket") : g_socketOverride;
}

// A line break ends a field in the journal's format, so one left inside a value would begin
// another field: "a\nPRIORITY=0" becomes "a PRIORITY=0".
QByteArray oneLine(const QString &text)
{
    QString flat = text;
    for (QChar &c : flat) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    }
    return flat.toUtf8();
}

// The journal's native datagram format: one "FIELD=value" per line.
bool sendToJournal(const QByteArray &entry)
{
    const QByteArray path = QFile::encodeName(journalSocket());
    sockaddr_un address{};
    // A path that fills the whole array is refused too, which leaves room for the closing zero
    // that the zeroed address supplies.
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent = ::sendto(fd, entry.constData(), size_t(entry.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    ::close(fd);
    return sent == entry.size();
}

QByteArray identifier()
{
    // applicationFilePath() needs an application object, so logging before one exists uses the
    // fixed name.
    const QString name = QCoreApplication::instance() ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                                                      : QString();
    return name.isEmpty() ? QByteArrayLiteral("vantrel-tavisk") : oneLine(name);
}

} // namespace

SystemLogger::SystemLogger(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category))
{
}

void SystemLogger::setJournalSocketForTesting(const QString &path)
{
    QMutexLocker lock(&g_mutex);
    g_socketOverride = path;
}

void SystemLogger::info(const QString &message) const
{
    const QByteArray text = oneLine(message);
    QByteArray entry;
    entry += "PRIORITY=6\n";
    entry += "SYSLOG_IDENTIFIER=" + identifier() + '\n';
    entry += "VANTREL_SUBSYSTEM=" + oneLine(m_subsystem) + '\n';
    entry += "VANTREL_CATEGORY=" + oneLine(m_category) + '\n';
    entry += "MESSAGE=" + text + '\n';
    if (sendToJournal(entry))
        return;
    // The text is an argument and not the format, so a percent sign in it is printed as it stands.
    syslog(LOG_INFO | LOG_USER, "%s[%s] %s", oneLine(m_subsystem).constData(), oneLine(m_category).constData(),
           text.constData());
}

} // namespace vt

/*
 * Redirects container lookups to a temporary folder through environment variables while an object
 * lives. The constructor replaces the saved values and the destructor puts them back; the
 * environment belongs to the whole process, so overlapping objects must end in reverse order.
 */
#include "tests/support/TempContainer.h"

#include <QDir>

#include <sys/stat.h>

namespace vt::test {

TempContainer::TempContainer(Mode mode)
    : m_mode(mode),
      m_savedRoot(qgetenv("VANTREL_CONTAINER_ROOT")),
      m_savedGroup(qgetenv("VANTREL_APP_GROUP")),
      m_savedNone(qgetenv("VANTREL_NO_CONTAINER")),
      m_hadRoot(qEnvironmentVariableIsSet("VANTREL_CONTAINER_ROOT")),
      m_hadGroup(qEnvironmentVariableIsSet("VANTREL_APP_GROUP")),
      m_hadNone(qEnvironmentVariableIsSet("VANTREL_NO_CONTAINER"))
{
    qputenv("VANTREL_CONTAINER_ROOT", QFile::encodeName(m_root.path() + QStringLiteral("/containers")));
    qputenv("VANTREL_APP_GROUP", group);
    if (mode == absent)
        qputenv("VANTREL_NO_CONTAINER", "1");
    else
        qunsetenv("VANTREL_NO_CONTAINER");
}

TempContainer::~TempContainer()
{
    auto restore = [](const char *name, bool had, const QByteArray &value) {
        // qgetenv() gives an empty value for both an unset and an empty variable; the flag tells
        // them apart.
        if (had)
            qputenv(name, value);
        else
            qunsetenv(name);
    };
    restore("VANTREL_CONTAINER_ROOT", m_hadRoot, m_savedRoot);
    restore("VANTREL_APP_GROUP", m_hadGroup, m_savedGroup);
    restore("VANTREL_NO_CONTAINER", m_hadNone, m_savedNone);
}

QString TempContainer::path() const
{
    const QString p = m_root.path() + QStringLiteral("/containers/") + QLatin1String(group);
    // In absent mode the path is still returned, but no folder is made.
    if (m_mode == present)
        QDir().mkpath(p);
    return p;
}

QProcessEnvironment TempContainer::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set explicitly, so a child process gets this object's container even if the variables have
    // changed since construction.
    env.insert(QStringLiteral("VANTREL_CONTAINER_ROOT"), m_root.path() + QStringLiteral("/containers"));
    env.insert(QStringLiteral("VANTREL_APP_GROUP"), QLatin1String(group));
    if (m_mode == absent)
        env.insert(QStringLiteral("VANTREL_NO_CONTAINER"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("VANTREL_NO_CONTAINER"));
    return env;
}

} // namespace vt::test

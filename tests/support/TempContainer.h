#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace vt::test {

// Points the shared container at a fresh folder for the test's lifetime (or makes it absent)
// and puts the environment back afterwards.
class TempContainer {
public:
    enum Mode { present, absent };
    explicit TempContainer(Mode mode = present);
    ~TempContainer();
    TempContainer(const TempContainer &) = delete;
    TempContainer &operator=(const TempContainer &) = delete;

    // The container folder itself (exists once something looked it up; path() makes it).
    QString path() const;
    QString file(const QString &name) const { return path() + QLatin1Char('/') + name; }
    // The environment a second process needs to see the same container.
    QProcessEnvironment environment() const;

    static constexpr const char *group = "TESTTEAM.group.com.vantrel.tavisk.files";

private:
    QTemporaryDir m_root;
    Mode m_mode;
    QByteArray m_savedRoot, m_savedGroup, m_savedNone;
    bool m_hadRoot, m_hadGroup, m_hadNone;
};

} // namespace vt::test

#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace vt::test {

// A test executable doubles as its own second process: VT_TEST_MAIN runs a registered role
// instead of the tests when started with "--vt-child <role> [args...]".
using ChildRole = std::function<int(const QStringList &args)>;

void registerChildRole(const QString &role, ChildRole fn);

// Starts this executable in `role`; stdout is readable line by line.
std::unique_ptr<QProcess> startChild(const QString &role, const QStringList &args,
                                     const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

// Reads a line from `p`, waiting up to `timeoutMs`; empty when none came. The default is
// generous: a child of a busy machine can take seconds to start.
QByteArray readChildLine(QProcess &p, int timeoutMs = 30000);

// Used by VT_TEST_MAIN; -1 when not started as a child.
int runChildIfAsked(int argc, char **argv);

struct ChildRoleRegistrar {
    ChildRoleRegistrar(const char *role, ChildRole fn) { registerChildRole(QString::fromLatin1(role), std::move(fn)); }
};

} // namespace vt::test

#define VT_CHILD_ROLE(name)                                                                  \
    static int vtChildRole_##name(const QStringList &args);                                  \
    static ::vt::test::ChildRoleRegistrar vtChildRoleReg_##name(#name, &vtChildRole_##name); \
    static int vtChildRole_##name([[maybe_unused]] const QStringList &args)

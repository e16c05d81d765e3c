/*
 * Forks a dbus-daemon, reads its address from a pipe and exports it, so that the process's later
 * session bus connections reach that daemon. The child's pid is kept for the exit handler that
 * ends it.
 */
#include "tests/app/support/PrivateBus.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt::test {

namespace {
pid_t busPid = -1;

void stopBus()
{
    if (busPid > 0) {
        ::kill(busPid, SIGTERM);
        ::waitpid(busPid, nullptr, 0);
        busPid = -1;
    }
}
} // namespace

QString startPrivateSessionBus()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        // The daemon goes with the test, even when the test is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent pid shows that.
        if (::getppid() != parent)
            ::_exit(1);
        ::dup2(fds[1], STDOUT_FILENO);
        // Keeps the test's own output free of the daemon's, and its pipes closable.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string address;
    char c;
    // Ends at the newline or at end of file. The latter needs the write end closed above, or a
    // daemon that fails to start would leave this read blocked.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        address.push_back(c);
    ::close(fds[0]);
    if (address.empty()) {
        ::waitpid(pid, nullptr, 0);
        return {};
    }
    busPid = pid;
    std::atexit(stopBus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return QString::fromStdString(address);
}

} // namespace vt::test

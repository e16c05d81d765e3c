#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/app/support/PrivateBus.h"

#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <cstring>

// A QtTest main for tests of the desktop app: a private session bus, then a widgets
// application on the X display when there is one (the tray needs it), else offscreen.
// Child roles run without either.
#define VT_DESKTOP_TEST_MAIN(TestClass)                                           \
    int main(int argc, char **argv)                                               \
    {                                                                             \
        if (argc >= 3 && std::strcmp(argv[1], "--vt-child") == 0) {               \
            QCoreApplication app(argc, argv);                                     \
            return ::vt::test::runChildIfAsked(argc, argv);                       \
        }                                                                         \
        ::vt::test::startPrivateSessionBus();                                     \
        const char *display = std::getenv("DISPLAY");                             \
        ::setenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen", 1); \
        QApplication app(argc, argv);                                             \
        TestClass tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                \
        return QTest::qExec(&tc, argc, argv);                                     \
    }

#pragma once

#include "tests/support/ChildProcess.h"

#include <QCoreApplication>
#include <QTest>

// A QtTest main whose executable can also run as a registered child role.
#define VT_TEST_MAIN(TestClass)                                   \
    int main(int argc, char **argv)                               \
    {                                                             \
        QCoreApplication app(argc, argv);                         \
        const int child = ::vt::test::runChildIfAsked(argc, argv); \
        if (child >= 0)                                           \
            return child;                                         \
        TestClass tc;                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                \
        return QTest::qExec(&tc, argc, argv);                     \
    }

#pragma once

#include <QTest>

// A failed check inside a helper ends the test that called it.
#define CHECKED(call)                   \
    do {                                \
        call;                           \
        if (QTest::currentTestFailed()) \
            return;                     \
    } while (0)

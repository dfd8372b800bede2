// What a case does when it cannot start what it needs (a server, a tool, a
// privilege): it says why. Under CI=true the whole suite must run, so there
// the missing piece fails the case with that reason instead of skipping it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace qt {

inline bool in_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

}  // namespace qt

// Ends the current case (a TEST body or SetUp): a skip with the reason, or
// under CI=true a failure with it.
#define QT_CANNOT_RUN(why)                                                   \
    do {                                                                     \
        const std::string qt_why_ = (why);                                   \
        if (qt::in_ci())                                                     \
            FAIL() << "cannot run under CI=true: " << qt_why_;               \
        GTEST_SKIP() << qt_why_;                                             \
    } while (0)

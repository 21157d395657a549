// Test helper: a test that cannot run here (a missing tool, locale or privilege) skips and says
// why; under CI=true, where tools/setup has installed everything and the tests run as root, the
// same test fails instead, so that a skip never hides what CI must check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// True under CI=true.
inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Ends the current test (or its fixture's SetUp) as skipped with reason, or as failed under CI.
// reason is anything a stream takes: SKIP_OR_FAIL_UNDER_CI("needs root, to " << what).
#define SKIP_OR_FAIL_UNDER_CI(reason)                                         \
    do {                                                                      \
        if (under_ci()) FAIL() << reason << ", and CI=true does not skip it"; \
        GTEST_SKIP() << reason;                                               \
    } while (false)

// SKIP_OR_FAIL_UNDER_CI(reason) unless condition holds.
#define REQUIRE_OR_SKIP(condition, reason)               \
    do {                                                 \
        if (!(condition)) SKIP_OR_FAIL_UNDER_CI(reason); \
    } while (false)

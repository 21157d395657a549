// One Wine prefix per test process, shared by its cases. Without Wine, the Windows build or the
// Japanese locale the tests say why and are skipped (exit 77), except under CI, where they fail.
#include <gtest/gtest.h>

#include <cstdio>

#include "wine_support.h"

namespace {

const wine_prefix* booted_prefix = nullptr;

}  // namespace

const wine_prefix& shared_wine_prefix() { return *booted_prefix; }

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const wine_tools tools = configured_wine_tools();
    const std::string missing = missing_wine_requirement(tools);
    if (!missing.empty()) {
        return skip_or_fail(missing);
    }
    wine_prefix prefix;
    std::string log;
    if (!boot_wine_prefix(tools, ORTHOSHIM_WINE_RUNS, prefix, log)) {
        std::fprintf(stderr, "FAILED: the Wine prefix could not be prepared:\n%s\n", log.c_str());
        remove_wine_prefix(prefix);
        return 1;
    }
    booted_prefix = &prefix;
    const int status = RUN_ALL_TESTS();
    remove_wine_prefix(prefix);
    return status;
}

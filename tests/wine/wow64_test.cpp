// The 32-bit orthoshim-init.exe on 64-bit Windows: the main cases again in a 64-bit prefix
// (WINEARCH=win64), where the program runs through WoW64. The other Wine tests keep their 32-bit
// prefix.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "expected_defaults.h"
#include "run_program.h"
#include "wine_routes.h"
#include "wine_support.h"

namespace {

const wine_prefix* wow64_prefix = nullptr;

class Wow64 : public testing::Test {
protected:
    const wine_prefix& prefix = *wow64_prefix;

    std::string c(const std::string& relative) const { return drive_c(prefix, relative); }
    void make(const std::string& relative) const { std::filesystem::create_directories(c(relative)); }
};

// The rows of the shared route table that WoW64 drives; the 32-bit program reads the 64-bit
// system's Shell Folders key through WoW64's registry view.
class Wow64Route : public Wow64, public testing::WithParamInterface<location_case> {};

TEST_P(Wow64Route, WritesTheDefaultsThereAndNothingElse) { expect_route_under_wine(prefix, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Routes, Wow64Route, testing::ValuesIn(location_cases_for(TARGET_WOW64)), location_case_name);

TEST_F(Wow64, DirectoryNamedLikeTheFileShowsItsWarningAndExitsZero) {
    make("dirini/orthoshim.ini");
    const wine_result run = run_program_under_wine(prefix, "C:\\dirini");
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_TRUE(run.trace_complete) << run.output;
    ASSERT_EQ(run.boxes.size(), 1u) << run.output;
    const message_box_call& box = run.boxes.front();
    EXPECT_EQ(box.function, "MessageBoxW") << "the code page 932 bytes went to " << box.function;
    EXPECT_EQ(box.wide_text, utf16("orthoshim.ini という名のディレクトリが存在します"));
    EXPECT_EQ(box.wide_caption, utf16("aspell-15.dll"));
    EXPECT_EQ(box.owner, "00000000");
    EXPECT_EQ(box.type, 0x30u);
    EXPECT_EQ(directory_entries(c("dirini")), std::vector<std::string>{"orthoshim.ini"});
    EXPECT_EQ(directory_entries(c("dirini/orthoshim.ini")), std::vector<std::string>{});
}

}  // namespace

// One 64-bit prefix for the process; skipped without Wine, the Windows build or wine64, except
// under CI.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const wine_tools tools = configured_wine_tools();
    std::string missing = missing_wow64_requirement(tools);
    if (!missing.empty()) {
        return skip_or_fail(missing);
    }
    wine_prefix prefix;
    std::string log;
    const bool booted = boot_wine_prefix(tools, ORTHOSHIM_WINE_RUNS, prefix, log, "win64");
    // Only a 64-bit prefix has the 32-bit system folder of WoW64.
    if (!booted || !path_exists(drive_c(prefix, "windows/syswow64"))) {
        std::fprintf(stderr, "FAILED: no 64-bit Wine prefix could be prepared:\n%s\n", log.c_str());
        remove_wine_prefix(prefix);
        return 1;
    }
    wow64_prefix = &prefix;
    const int status = RUN_ALL_TESTS();
    remove_wine_prefix(prefix);
    return status;
}

// orthoshim-init.exe as the Windows loader sees it, read with mingw-w64's objdump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "run_program.h"
#include "wine_support.h"

namespace {

// Runs objdump afresh for each caller: -f gives the format and architecture lines, -p the PE
// headers and import tables. A failed run is recorded without stopping the caller, which goes on
// to search whatever was printed.
std::string program_headers() {
    const program_result dump = run_program({ORTHOSHIM_OBJDUMP, "-f", "-p", ORTHOSHIM_WINDOWS_PROGRAM}, {}, ".");
    EXPECT_EQ(dump.exit_status, 0) << dump.err;
    return dump.out;
}

// With multiline, ^ and $ match at every line of the dump, not just at its two ends.
bool has_line(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

TEST(WindowsExecutable, IsA32BitIntelGuiProgram) {
    const std::string headers = program_headers();
    EXPECT_TRUE(has_line(headers, "file format pei-i386$")) << headers;
    EXPECT_TRUE(has_line(headers, "^architecture: i386,")) << headers;
    EXPECT_TRUE(has_line(headers, "^Magic\\s+010b\\s+\\(PE32\\)$")) << headers;
    EXPECT_TRUE(has_line(headers, "^Subsystem\\s+00000002\\s+\\(Windows GUI\\)$")) << headers;
}

TEST(WindowsExecutable, ImportsOnlyTheSystemDlls) {
    const std::string headers = program_headers();
    std::vector<std::string> dlls;
    const std::regex dll_line("DLL Name: (\\S+)");
    for (auto match = std::sregex_iterator(headers.begin(), headers.end(), dll_line); match != std::sregex_iterator();
         ++match) {
        std::string name = (*match)[1];
        // Windows ignores case in DLL names, so "KERNEL32.dll" and "kernel32.dll" both become
        // "KERNEL32.DLL". Taking unsigned char keeps toupper defined for bytes above 127.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        dlls.push_back(name);
    }
    std::sort(dlls.begin(), dlls.end());
    // Sorting removed the import order; an extra, missing or repeated name still fails.
    EXPECT_EQ(dlls, (std::vector<std::string>{"ADVAPI32.DLL", "KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL"})) << headers;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // objdump must be executable, but the Windows program is only read here, so R_OK is enough.
    if (access(ORTHOSHIM_OBJDUMP, X_OK) != 0 || access(ORTHOSHIM_WINDOWS_PROGRAM, R_OK) != 0) {
        return skip_or_fail(
            "i686-w64-mingw32-objdump or the Windows build (i686-w64-mingw32-g++) "
            "was not found when the build was configured");
    }
    return RUN_ALL_TESTS();
}

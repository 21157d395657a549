// A run killed at each rename, link, unlink and sync it makes, on every file system: the next
// complete run leaves nothing of it beside the settings file (no temporary file, no private
// name, no record), finishes without a warning, and every byte outside the managed sections is
// as it was. strace kills the run as the call starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "file_systems.h"
#include "support.h"

namespace {

// The calls a run is killed at, each family as strace names it.
const char* const CALL_FAMILIES[] = {"renameat2,renameat,rename", "linkat,link", "unlinkat,unlink", "fsync,fdatasync"};
// The first occurrences of each family: they cover the first calls of the run, where every step
// of the protocol is met at least once.
constexpr int max_occurrence = 6;

// Other sections, which no call touches, then managed ones from an older run.
std::string starting_file() {
    std::string text = "; notes\r\n";
    for (int s = 0; s < 40; ++s) text += "[Other" + std::to_string(s) + "]\r\nkey=value " + std::to_string(s) + "\r\n";
    return text + "[NOCHECK]\r\n.txt=9\r\n[SEARCH]\r\n26=stale\r\n";
}

class StoppedAtCall : public ::testing::TestWithParam<file_system_kind> {};

TEST_P(StoppedAtCall, TheNextRunLeavesNothingOfTheKilledOne) {
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    scratch_mount disk;
    MOUNT_OR_SKIP(disk, GetParam(), "");
    const std::string home = disk.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string start = starting_file();
    const std::vector<std::string> states = run_states(start);
    const std::vector<std::string> env = traced_environment({"HOME=" + home});

    int kills = 0;
    for (const char* family : CALL_FAMILIES) {
        for (int occurrence = 1; occurrence <= max_occurrence; ++occurrence) {
            SCOPED_TRACE(std::string(family) + " #" + std::to_string(occurrence));
            // A fresh file: fusefat keeps the old tail past a truncating open. davfs2 refuses
            // for a while to make a name again that was just removed (EACCES): there in place.
            if (std::string(GetParam().name) != "webdav_davfs2") unlink(file.c_str());
            write_file(file, start);
            const program_result killed =
                run_program({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", std::string("trace=") + family, "-e",
                             std::string("inject=") + family + ":signal=SIGKILL:when=" + std::to_string(occurrence),
                             ORTHOSHIM_INIT},
                            env, "/");
            // The run made fewer such calls: it finished, and so does the family.
            if (killed.exit_status == 1) break;
            ++kills;
            const std::string left = read_file(file);
            ASSERT_NE(std::find(states.begin(), states.end(), left), states.end()) << "not a state of the calls:\n"
                                                                                   << left;

            const program_result next = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
            EXPECT_EQ(next.exit_status, 1) << next.err;
            EXPECT_EQ(next.err, "");
            EXPECT_EQ(read_file(file), states.back());
            ASSERT_EQ(settled_names(home), std::set<std::string>{"orthoshim.ini"});
        }
    }
    EXPECT_GT(kills, 0) << "no run was killed";
    RecordProperty("kills", kills);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoppedAtCall, ::testing::ValuesIn(file_system_kinds()),
                         [](const ::testing::TestParamInfo<file_system_kind>& kind) {
                             return std::string(kind.param.name);
                         });

}  // namespace

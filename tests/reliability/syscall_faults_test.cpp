// Every call of one system call the program makes fails in turn, through strace's fault
// injection, with EIO, ENOSPC, EINTR or EDQUOT: each run ends in the finished file and no
// warning, or in one warning and the file of a call that succeeded; the next run finishes it and
// leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

const char* const SYSCALLS[] = {"write", "fsync", "renameat2", "close",   "openat",  "fchmod",
                                "flock", "fcntl", "read",      "pread64", "unlinkat"};
const char* const ERRORS[] = {"EIO", "ENOSPC", "EINTR", "EDQUOT"};

class SyscallFaults : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizers' own system calls would take the faults meant for the program";
#endif
        if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
        ASSERT_TRUE(temp.made());
    }

    program_result traced(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-o", root + "/trace"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(ORTHOSHIM_INIT);
        return run_program(argv, base_environment({"HOME=" + home}), root);
    }

    temp_home temp;
    const std::string& root = temp.root;
    const std::string& home = temp.home;
    const std::string& file = temp.file;
};

TEST_P(SyscallFaults, EachCallFailingInTurnLeavesACallsStateAndOneWarning) {
    const std::string name = GetParam();
    // Room for a new file per call, and a leftover of an earlier killed run to clean up.
    const std::string start = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.txt=9\r\n[SEARCH]\r\n26=stale\r\n";
    const std::vector<std::string> states = run_states(start);
    write_file(file, start);
    // A mode the umask does not give, so every new file needs its fchmod; truncating keeps it.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    // The calls made before main (the dynamic loader's) are not the program's: rseq comes after.
    ASSERT_EQ(traced({"-e", "trace=" + name + ",rseq"}).exit_status, 1);
    std::istringstream trace(read_file(root + "/trace"));
    int before_main = 0;
    int calls = 0;
    for (std::string line; std::getline(trace, line);) {
        // "pid call(...)" or "call(...)"
        auto call = line.find_first_not_of("0123456789");
        call = call != std::string::npos && call > 0 && line[call] == ' ' ? line.find_first_not_of(' ', call) : 0;
        if (line.compare(call, 5, "rseq(") == 0) before_main = calls;
        if (line.compare(call, name.size() + 1, name + "(") == 0) ++calls;
    }
    ASSERT_GT(calls, before_main) << "the run makes no " << name;
    RecordProperty("calls_failed_in_turn", calls - before_main);

    for (int n = before_main + 1; n <= calls; ++n) {
        const char* error = ERRORS[n % 4];
        SCOPED_TRACE(name + " number " + std::to_string(n) + " fails with " + error);
        write_file(file, start);
        const program_result result =
            traced({"-e", "trace=" + name, "-e", "inject=" + name + ":error=" + error + ":when=" + std::to_string(n)});
        ASSERT_EQ(result.signal, 0);
        const std::string after = read_file(file);
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        ASSERT_NE(std::find(states.begin(), states.end(), after), states.end()) << "not the state of any call:\n"
                                                                                << after;
        if (result.exit_status == 1) {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(after, states.back());
        } else {
            ASSERT_EQ(result.exit_status, 0) << result.err;
            // The warning's own write may be the one that fails.
            if (!(name == "write" && result.err.empty())) {
                // Part-way only where a call had written.
                EXPECT_EQ(result.err, warning_line("設定保存失敗", after != start ? run_wrote::yes : run_wrote::no));
            }
        }
        const program_result next = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
        ASSERT_EQ(next.exit_status, 1) << next.err;
        ASSERT_EQ(read_file(file), states.back());
        ASSERT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
    }
}

// Calls an older kernel lacks (ENOSYS) or a container's seccomp filter refuses (EPERM): every
// call of them fails, and the run still finishes, by the older calls.
using MissingSyscall = SyscallFaults;

TEST_P(MissingSyscall, RunFinishesWithoutIt) {
    const std::string name = GetParam();
    const std::string start = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.txt=9\r\n";
    for (const char* error : {"ENOSYS", "EPERM"}) {
        SCOPED_TRACE(name + " answering " + error);
        write_file(file, start);
        const program_result result = traced({"-e", "trace=" + name, "-e", "inject=" + name + ":error=" + error});
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(file), run_states(start).back());
        EXPECT_NE(read_file(root + "/trace").find(name + "("), std::string::npos) << "the run never called it";
    }
}

INSTANTIATE_TEST_SUITE_P(OlderKernels, MissingSyscall, ::testing::Values("faccessat2", "openat2"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

INSTANTIATE_TEST_SUITE_P(Calls, SyscallFaults, ::testing::ValuesIn(SYSCALLS),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace

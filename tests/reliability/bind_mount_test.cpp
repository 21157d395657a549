// A settings file mounted on its own, as a container's `-v file:file` does: no rename can replace
// a mount point (EBUSY). The run that warns once and changes nothing is what the writer did when
// it could only rename; a run that rewrites the file in place, guarded by a synced copy of the old
// file beside it that the next run restores from if it is cut short, resets it like any other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

const std::string START = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.doc=1\r\n";
const std::string RESET = "[Mine]\r\nk=v\r\n" + expected_managed_text();

// The settings file of a new home, with START in it, a file of another directory bound over it.
class BindMountedFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("needs root, to mount a file");
        ASSERT_TRUE(temp.made());
        outside = temp.root + "/outside.ini";
        write_file(outside, START);
        write_file(temp.file, "");
        if (mount(outside.c_str(), temp.file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            // A container without CAP_SYS_ADMIN: no set-up can give the test a mount there.
            GTEST_SKIP() << "mount --bind is not allowed here: " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) umount2(temp.file.c_str(), MNT_DETACH);
    }

    program_result run() { return run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + temp.home}), temp.root); }

    temp_home temp;
    std::string outside;
    bool mounted = false;
};

// Before, every run warned and changed nothing: each rename over the mount point answered EBUSY.
TEST_F(BindMountedFile, RunRewritesItInPlaceWithTheUsersSectionsAndTheDefaults) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        const program_result result = run();
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(temp.file), RESET);
        // The file itself, not a name over it: what the mount shows is the file outside.
        EXPECT_EQ(read_file(outside), RESET);
        EXPECT_EQ(directory_names(temp.home), std::set<std::string>{"orthoshim.ini"});
    }
}

// A run killed at a random moment of rewriting the file in place: the next run restores it from
// the copy beside it where the rewrite was cut short, and ends with the user's sections and the
// defaults, nothing beside.
TEST_F(BindMountedFile, RunKilledAtAnyMomentIsMadeWholeByTheNextRun) {
    const auto before = std::chrono::steady_clock::now();
    std::ignore = run();
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, std::max<long long>(span.count(), 1));
    const int trials = 12;
    tally fault("the next run did not end with the user's sections, the defaults and nothing beside");
    for (int trial = 0; trial < trials; ++trial) {
        write_file(outside, START);
        const pid_t killed = spawn_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + temp.home}), temp.root);
        ASSERT_GT(killed, 0);
        const long long at = moment(random);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        kill(killed, SIGKILL);
        waitpid(killed, nullptr, 0);
        const std::string left = read_file(temp.file);
        const program_result next = run();
        const std::string now = read_file(temp.file);
        fault.saw(next.exit_status != 1 || now != RESET || directory_names(temp.home).size() != 1,
                  "trial " + std::to_string(trial) + " (seed " + std::to_string(seed) + "), killed " +
                      std::to_string(at) + " us into a run of " + std::to_string(span.count()) + " us, leaving " +
                      std::to_string(left.size()) + " bytes; the next run's status " +
                      std::to_string(next.exit_status) + " " + next.err + ", then " + std::to_string(now.size()) +
                      " bytes, beside it:" + listing(temp.home));
    }
    expect_never(fault, trials);
}

// A rewrite in place that failed leaves its guard. Put back while the file is still mounted at its
// name; once it is not, the file may hold what was written to it since (here the user's new
// sections): the guard is kept beside it under a recovery name, and the file keeps them.
TEST_F(BindMountedFile, AGuardBesideAFileNoLongerMountedIsKeptNotPutBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own system calls would take the fault meant for the program";
#endif
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    // The first pwrite of a run is its first rewrite in place.
    const program_result failed = run_program({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                               "inject=pwrite64:error=EIO:when=1", ORTHOSHIM_INIT},
                                              base_environment({"HOME=" + temp.home}), temp.root);
    EXPECT_EQ(failed.exit_status, 0) << failed.err;
    const std::set<std::string> left = directory_names(temp.home);
    ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& name) {
        return name.rfind(".orthoshim.ini.orthoshim-init-guard-", 0) == 0;
    })) << listing(temp.home);

    ASSERT_EQ(umount2(temp.file.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    mounted = false;
    const std::string edited = "[Mine]\r\nk=edited since\r\n";
    write_file(temp.file, edited);
    const program_result next = run();
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(read_file(temp.file), edited + expected_managed_text());
    std::vector<std::string> kept;
    for (const std::string& name : directory_names(temp.home)) {
        if (name != "orthoshim.ini") kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u) << listing(temp.home);
    EXPECT_TRUE(is_kept_name(kept[0])) << kept[0];
    EXPECT_EQ(read_file(temp.home + "/" + kept[0]), START);
}

}  // namespace

// Other processes write the file while runs go on: parallel runs, with and without working locks,
// and other programs appending sections. Nothing any of them wrote is lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

const std::string SAVE_FAILED = "設定保存失敗";

class OtherWriters : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp.made()); }

    // Starts count runs at once, each with its own standard error, and waits for them all.
    std::vector<program_result> parallel_runs(int count, const std::vector<std::string>& before_program = {}) {
        std::vector<pid_t> children;
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> argv = before_program;
            argv.push_back(ORTHOSHIM_INIT);
            children.push_back(spawn_program(argv, traced_environment({"HOME=" + home}), root, "/dev/null",
                                             root + "/err" + std::to_string(i)));
        }
        std::vector<program_result> results;
        for (int i = 0; i < count; ++i) {
            program_result result;
            int status = 0;
            if (children[i] > 0 && waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status)) {
                result.exit_status = WEXITSTATUS(status);
            }
            result.err = read_file(root + "/err" + std::to_string(i));
            results.push_back(result);
        }
        return results;
    }

    temp_home temp;
    const std::string& root = temp.root;
    const std::string& home = temp.home;
    const std::string& file = temp.file;
};

// A section of megabytes other than the managed ones, the largest thing a lost write would lose.
std::string big_section() { return "[Big]\r\nk=" + std::string(std::size_t{4} << 20, 'b') + "\r\n"; }

TEST_F(OtherWriters, ParallelRunsTakeTurnsWholeRunAtATime) {
    const std::string start = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.doc=1\r\n";
    write_file(file, start);
    // Few enough that none waits out the run's 10 s for the lock, even on a busy machine.
    for (const program_result& result : parallel_runs(4)) EXPECT_EQ(result.exit_status, 1) << result.err;
    // Key order too: calls of two runs never interleave.
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n" + expected_managed_text());
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

// Where locks fail (NFS without a lock daemon), parallel runs still never rename or remove each
// other's temporary files, nor commit an edit of a file another run has replaced since.
TEST_F(OtherWriters, ParallelRunsWithoutLocksLoseNothing) {
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    const std::string start = "[Mine]\r\nk=v\r\n" + big_section();
    const std::vector<std::string> no_locks = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=flock",
                                               "-e", "inject=flock:error=ENOLCK"};
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        write_file(file, start);
        for (const program_result& result : parallel_runs(6, no_locks)) {
            if (result.exit_status != 1) {
                EXPECT_EQ(result.exit_status, 0);
                EXPECT_EQ(result.err, warning_line(SAVE_FAILED));
            }
        }
        const std::string after = read_file(file);
        EXPECT_EQ(unmanaged_lines(after), unmanaged_lines(start)) << "another section was lost or torn";
        // Two swaps that cross can leave a file under a temporary name, or another run's version
        // under a recovery name, whole; never another name.
        for (const std::string& name : directory_names(home)) {
            EXPECT_TRUE(name == "orthoshim.ini" || name.compare(0, 15, ".orthoshim.ini.") == 0 || is_kept_name(name)) << name;
            if (is_kept_name(name)) {
                EXPECT_EQ(unmanaged_lines(read_file(home + "/" + name)), unmanaged_lines(start)) << name;
            }
        }
    }
    program_result last = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
    // A displaced version left under the temporary name is kept now, and the run warns.
    if (last.exit_status == 0) last = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
    EXPECT_EQ(last.exit_status, 1) << last.err;
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n" + big_section() + expected_managed_text());
    // The first run that holds the lock clears what is left; kept versions stay.
    std::set<std::string> names = directory_names(home);
    for (auto name = names.begin(); name != names.end();) name = is_kept_name(*name) ? names.erase(name) : std::next(name);
    EXPECT_EQ(names, std::set<std::string>{"orthoshim.ini"});
}

// Another program appends a section about every 2 ms (open with O_APPEND, write, close, as `>>`
// does) while runs go on. A write already under way when a run puts its file in place can still
// land in the replaced file after the run's last look, and is lost then: bench/race measures about
// 1 in 1000 sections. Without the checks nine in ten were lost.
TEST_F(OtherWriters, SectionsAppendedDuringRunsAreKept) {
    write_file(file, "[Mine]\r\nk=v\r\n");
    const pid_t appender = fork();
    ASSERT_GE(appender, 0);
    if (appender == 0) {
        for (int i = 0;; ++i) {
            const std::string section = "[Appended" + std::to_string(i) + "]\r\nn=" + std::to_string(i) + "\r\n";
            const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0 || write(fd, section.data(), section.size()) != static_cast<ssize_t>(section.size())) _exit(1);
            close(fd);
            usleep(2000);
        }
    }
    int failures = 0;
    for (int run = 0; run < 20; ++run) {
        const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
        if (result.exit_status != 1) {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.err, warning_line(SAVE_FAILED));
            ++failures;
        }
    }
    kill(appender, SIGKILL);
    int status = 0;
    waitpid(appender, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the appender stopped by itself";

    // Each section appended, counted by its header; none may be doubled or torn.
    const std::string after = read_file(file);
    int appended = 0;
    int kept = 0;
    for (int i = 0;; ++i) {
        const std::string header = "[Appended" + std::to_string(i) + "]\r\n";
        const auto at = after.find(header);
        if (at == std::string::npos) {
            if (after.find("[Appended" + std::to_string(i + 1) + "]\r\n") == std::string::npos &&
                after.find("[Appended" + std::to_string(i + 2) + "]\r\n") == std::string::npos) {
                break;
            }
        } else {
            EXPECT_EQ(after.find(header, at + 1), std::string::npos) << header << " twice";
            const std::string line = "n=" + std::to_string(i) + "\r\n";
            EXPECT_EQ(after.compare(at + header.size(), line.size(), line), 0) << header << " torn";
            ++kept;
        }
        appended = i + 1;
    }
    ASSERT_GT(appended, 50) << "the appender hardly ran";
    EXPECT_LE(appended - kept, appended / 100) << appended - kept << " of " << appended << " sections lost";
    RecordProperty("sections_appended", appended);
    RecordProperty("sections_lost", appended - kept);
    RecordProperty("runs_that_gave_up", failures);
}

}  // namespace

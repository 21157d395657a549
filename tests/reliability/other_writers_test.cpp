// Other processes write the file while runs go on: parallel runs, with and without working locks,
// and other programs appending sections. Nothing any of them wrote is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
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
    const std::vector<std::string> no_locks = {
        "/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"};
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        write_file(file, start);
        for (const program_result& result : parallel_runs(6, no_locks)) {
            if (result.exit_status != 1) {
                EXPECT_EQ(result.exit_status, 0);
                EXPECT_TRUE(is_warning_line(result.err, SAVE_FAILED)) << result.err;
            }
        }
        const std::string after = read_file(file);
        EXPECT_EQ(unmanaged_lines(after), unmanaged_lines(start)) << "another section was lost or torn";
        // Two swaps that cross can leave a file under a temporary name, or another run's version
        // under a recovery name, whole; never another name.
        for (const std::string& name : directory_names(home)) {
            EXPECT_TRUE(name == "orthoshim.ini" || name.compare(0, 15, ".orthoshim.ini.") == 0 || is_kept_name(name))
                << name;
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
    for (auto name = names.begin(); name != names.end();)
        name = is_kept_name(*name) ? names.erase(name) : std::next(name);
    EXPECT_EQ(names, std::set<std::string>{"orthoshim.ini"});
}

// Another program appends a section about every 2 ms (open with O_APPEND, write, close, as `>>`
// does) while runs go on. A write already under way when a run puts its file in place can still
// land in the replaced file after the run's last look, and is lost then: bench/race measures about
// 1 in 1000 sections. Without the checks nine in ten were lost. Each open of the appender's breaks
// the lease of a run's call, and the kernel's SIGIO for it must not end the run.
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
            EXPECT_TRUE(is_warning_line(result.err, SAVE_FAILED)) << result.err;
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

// Another program moves the settings directory away and makes a new one at its path between two
// calls of a run. The run's directory is the one it began in: the next call fails with the
// warning instead of starting a file of its own calls at the new place. strace stalls the run
// 0.2 s after each rename, while the file holds that call's state, which gives the test its moment.
TEST_F(OtherWriters, DirectoryReplacedBetweenCallsFailsTheCall) {
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    const std::string start = "[Mine]\r\nk=v\r\n";
    write_file(file, start);
    const std::string tenth = run_states(start)[10];
    const pid_t run = spawn_program({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                     "inject=renameat2:delay_exit=200000", ORTHOSHIM_INIT},
                                    traced_environment({"HOME=" + home}), root, "/dev/null", root + "/err");
    ASSERT_GT(run, 0);
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        seen = read_file(file) == tenth;
        if (!seen) usleep(1000);
    }
    const std::string moved = root + "/moved";
    const bool replaced = seen && rename(home.c_str(), moved.c_str()) == 0 && mkdir(home.c_str(), 0755) == 0;
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(replaced) << "the run never reached its tenth call's state";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(root + "/err"), warning_line(SAVE_FAILED, run_wrote::yes));
    EXPECT_EQ(read_file(moved + "/orthoshim.ini"), tenth);
    EXPECT_EQ(directory_names(moved), std::set<std::string>{"orthoshim.ini"});
    EXPECT_EQ(directory_names(home), std::set<std::string>{}) << "the run went on in the new directory";
}

// Another program streams the whole file in, as `ssh host cat f > orthoshim.ini` does: truncates
// it, then writes it in pieces. A run that starts meanwhile waits for it to close the file, up to
// its wait of about 10 s in all, and otherwise gives up with the warning rather than cut it.
struct stream_case {
    const char* name;
    const char* first_pause;  // seconds between the first piece and the rest
    bool run_writes;          // the stream ends within the run's wait
};

const stream_case STREAM_CASES[] = {
    {"EndsWithinTheWait", "0.05", true},
    {"HeldOpenPastTheWait", "13", false},
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class StreamedIn : public OtherWriters, public ::testing::WithParamInterface<stream_case> {};

TEST_P(StreamedIn, FileIsNeverCut) {
    const stream_case& c = GetParam();
    constexpr int pieces = 12;
    constexpr std::size_t piece = 10000;
    std::string streamed = "[Streamed]\r\n";
    for (int i = 0; streamed.size() < pieces * piece - 100; ++i) {
        streamed += "key" + std::to_string(i) + "=" + std::string(80, static_cast<char>('a' + i % 26)) + "\r\n";
    }
    const std::string source = root + "/backup.ini";
    write_file(source, streamed);
    write_file(file, streamed);
    // One piece, then the rest a piece every 50 ms, all through one descriptor.
    const pid_t writer = spawn_program(
        {"/bin/sh", "-c",
         "exec >\"$0\"; dd if=\"$1\" bs=10000 count=1 status=none; sleep \"$2\"; i=1; "
         "while [ $i -lt 12 ]; do dd if=\"$1\" bs=10000 skip=$i count=1 status=none; sleep 0.05; i=$((i+1)); done",
         file, source, c.first_pause},
        base_environment({}), root);
    ASSERT_GT(writer, 0);
    struct stat status {};
    for (int i = 0; i < 5000 && !(stat(file.c_str(), &status) == 0 && status.st_size == piece); ++i) usleep(1000);
    ASSERT_EQ(status.st_size, static_cast<off_t>(piece)) << "the stream never began";

    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
    int writer_status = 0;
    ASSERT_EQ(waitpid(writer, &writer_status, 0), writer);
    EXPECT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0);
    // Sizes only: a cut file of 100 KB would bury the report.
    const std::string after = read_file(file);
    if (c.run_writes) {
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_TRUE(after == streamed + expected_managed_text()) << after.size() << " bytes of " << streamed.size();
    } else {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, warning_line(SAVE_FAILED, run_wrote::no));
        EXPECT_TRUE(after == streamed) << after.size() << " bytes of " << streamed.size();
    }
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

INSTANTIATE_TEST_SUITE_P(Writers, StreamedIn, ::testing::ValuesIn(STREAM_CASES),
                         [](const ::testing::TestParamInfo<stream_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

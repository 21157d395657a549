// Homes beyond the local disk whose server can go away mid-run: on sshfs a rename over an open
// file reaches the server as two renames (the old file hidden under another name first), so an
// SFTP session that dies between them leaves the settings name empty on the server. The file is
// still there under the run's private name, and the next run puts it back before it goes on.
// On sshfs and encfs a file open when renamed over stands under a hidden name until its last
// close: a copy over the settings file racing a run must find its way in there still open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../common/expected_defaults.h"
#include "file_systems.h"
#include "support.h"

namespace {

const std::string MINE = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.doc=1\r\n";

// The process of the SFTP session the sshd of pid server serves ("sshd: root@internal-sftp"),
// or -1.
pid_t sftp_session(pid_t server) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string command = read_file(entry.path() / "cmdline");
        if (command.find("internal-sftp") == std::string::npos) continue;
        // One of the server's own descendants.
        for (pid_t at = std::stoi(pid); at > 1;) {
            const std::string stat = read_file("/proc/" + std::to_string(at) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) break;
            int parent = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1) break;
            if (parent == server) return std::stoi(pid);
            at = parent;
        }
    }
    return -1;
}

bool traced(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("TracerPid:");
    return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
}

struct kill_case {
    const char* name;
    int rename;  // the session is killed at this rename the server makes
};

const kill_case KILL_CASES[] = {
    {"AtTheFirstRename", 1},   // the old file hidden: the session dies before it is
    {"AtTheSecondRename", 2},  // the old file hidden, the new one not yet at the name
    {"AtTheThirdRename", 3},
};

void PrintTo(const kill_case& c, std::ostream* os) { *os << c.name; }

class SessionKilled : public ::testing::TestWithParam<kill_case> {};

TEST_P(SessionKilled, NextRunEndsWithTheUsersSectionsAndTheDefaults) {
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    scratch_mount disk;
    MOUNT_OR_SKIP(disk, kind_named("sshfs"), "");
    const std::string home = disk.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    write_file(file, MINE);

    const pid_t session = sftp_session(disk.server());
    ASSERT_GT(session, 0) << "no SFTP session";
    const pid_t tracer =
        spawn_program({"/usr/bin/strace", "-f", "-o", "/dev/null", "-p", std::to_string(session), "-e", "trace=rename",
                       "-e", "inject=rename:signal=KILL:when=" + std::to_string(GetParam().rename)},
                      base_environment({}), "/");
    ASSERT_GT(tracer, 0);
    for (int wait = 0; wait < 500 && !traced(session); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(traced(session)) << "strace never attached";
    const program_result cut = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
    kill(tracer, SIGTERM);
    waitpid(tracer, nullptr, 0);
    EXPECT_EQ(cut.exit_status, 0) << "the run did not see its session end";

    ASSERT_TRUE(disk.remount()) << disk.why();
    const program_result next = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n" + expected_managed_text());
}

// A user's file of 16 KB: a long section of their own besides the ones the run manages.
std::string big_users_file() {
    std::string text = MINE + "[UserWords]\r\n";
    for (int i = 0; text.size() < 16 * 1024; ++i) text += "word" + std::to_string(i) + "=1\r\n";
    return text;
}

struct copy_case {
    const char* name;
    std::vector<std::string> argv;  // copies copy.ini over orthoshim.ini in the home directory
};

const copy_case COPY_CASES[] = {
    {"Cp", {"/bin/cp", "copy.ini", "orthoshim.ini"}},
    // Opened (truncated) first, written a moment later, as a program streaming its output does.
    {"StreamedCopy", {"/bin/sh", "-c", "exec 3>orthoshim.ini; sleep 0.05; cat copy.ini >&3"}},
};

void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

// A file system kind by name, and a copier.
class CopyOverRacingRun : public ::testing::TestWithParam<std::tuple<std::string, copy_case>> {};

// Each trial starts the copy at a random moment of a run. Before the old file was kept open
// until a writer caught by its lease was done with it, about 1 trial in 4 ended in a file of the
// defaults alone: the run put the old file back and closed it, its hidden name went, and the
// copier, let in by the lease, truncated the file at the name and then failed, or wrote into a
// file no name held.
TEST_P(CopyOverRacingRun, NeitherTheUsersSectionsNorTheCopyAreLost) {
    const copy_case& copier_case = std::get<1>(GetParam());
    scratch_mount disk;
    MOUNT_OR_SKIP(disk, kind_named(std::get<0>(GetParam())), "");
    const std::string home = disk.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string users = big_users_file();
    const std::string theirs = users.substr(MINE.size());  // the sections no run touches
    const std::string copied = "[Copied]\r\nc=1\r\n";
    const std::string copy = users + copied;
    write_file(home + "/copy.ini", copy);

    // How long a run takes here, so the copy starts at a moment within one.
    write_file(file, users);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/").exit_status, 1);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, span.count());
    for (int trial = 0; trial < 12; ++trial) {
        write_file(file, users);
        for (const std::string& name : directory_names(home)) {
            if (is_kept_name(name)) std::filesystem::remove(home + "/" + name);
        }
        const pid_t run = spawn_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
        ASSERT_GT(run, 0);
        const long long at = moment(random);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        const pid_t copier = spawn_program(copier_case.argv, base_environment({}), home);
        ASSERT_GT(copier, 0);
        int run_status = 0;
        int copier_status = 0;
        waitpid(run, &run_status, 0);
        waitpid(copier, &copier_status, 0);

        // The copy's sections whole at the name (the run may have reset its own sections in
        // it), or the copy kept under a recovery name; only where the copier failed and said
        // so, the user's sections whole at the name instead.
        const std::string now = read_file(file);
        bool kept_copy = false;
        for (const std::string& name : directory_names(home)) {
            if (is_kept_name(name) && read_file(home + "/" + name) == copy) kept_copy = true;
        }
        const bool theirs_whole = now.find(theirs) != std::string::npos;
        const bool copy_whole = theirs_whole && now.find(copied) != std::string::npos;
        const bool copier_failed = !WIFEXITED(copier_status) || WEXITSTATUS(copier_status) != 0;
        EXPECT_TRUE(kept_copy || copy_whole || (copier_failed && theirs_whole))
            << "trial " << trial << " (seed " << seed << "), copy started " << at << " us into a run of "
            << span.count() << " us; copier status " << copier_status << ", run status " << run_status
            << "; the file holds " << now.size() << " bytes: " << now.substr(0, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(HiddenWhileOpen, CopyOverRacingRun,
                         ::testing::Combine(::testing::Values(std::string("sshfs"), std::string("encfs")),
                                            ::testing::ValuesIn(COPY_CASES)),
                         [](const ::testing::TestParamInfo<CopyOverRacingRun::ParamType>& param) {
                             return std::get<0>(param.param) + "_" + std::get<1>(param.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Sftp, SessionKilled, ::testing::ValuesIn(KILL_CASES),
                         [](const ::testing::TestParamInfo<kill_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

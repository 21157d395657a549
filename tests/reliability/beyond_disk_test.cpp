// Homes beyond the local disk whose server can go away mid-run: on sshfs a rename over an open
// file reaches the server as two renames (the old file hidden under another name first), so an
// SFTP session that dies between them leaves the settings name empty on the server, where another
// machine may look. The name on the server must hold the user's file all the same, and the next
// run, after a remount or through sshfs's reconnect, ends with it and nothing beside.
// On sshfs and encfs a file open when renamed over stands under a hidden name until its last
// close, and rclone's WebDAV mount without its cache can leave a failed copy's name empty: a copy
// over the settings file racing a run must lose neither the copy nor the user's sections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

class SessionKilled : public ::testing::TestWithParam<kill_case> {
protected:
    void SetUp() override {
        if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
        MOUNT_OR_SKIP(disk, kind_named("sshfs"), "");
        home = disk.dir() + "/home";
        file = home + "/orthoshim.ini";
        served = disk.backing() + "/home";
        ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
        write_file(file, MINE);
    }

    // One run, its SFTP session killed on the server as the session starts the case's rename.
    void cut_run(program_result& cut) {
        const pid_t session = sftp_session(disk.server());
        ASSERT_GT(session, 0) << "no SFTP session";
        const pid_t tracer =
            spawn_program({"/usr/bin/strace", "-f", "-o", "/dev/null", "-p", std::to_string(session), "-e",
                           "trace=rename", "-e", "inject=rename:signal=KILL:when=" + std::to_string(GetParam().rename)},
                          base_environment({}), "/");
        ASSERT_GT(tracer, 0);
        for (int wait = 0; wait < 500 && !traced(session); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool attached = traced(session);
        if (attached) cut = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
        kill(tracer, SIGTERM);
        waitpid(tracer, nullptr, 0);
        ASSERT_TRUE(attached) << "strace never attached";
    }

    scratch_mount disk;
    std::string home;
    std::string file;
    std::string served;  // the home on the server itself
};

TEST_P(SessionKilled, NextRunEndsWithTheUsersSectionsAndTheDefaults) {
    program_result cut;
    ASSERT_NO_FATAL_FAILURE(cut_run(cut));
    EXPECT_EQ(cut.exit_status, 0) << "the run did not see its session end";

    ASSERT_TRUE(disk.remount()) << disk.why();
    const program_result next = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n" + expected_managed_text());
}

// Read on the server: the cut run must leave a state of its calls at the name, not the name
// empty, since another machine may look before this one runs again. Before, at the second rename
// the server held the user's file only under .fuse_hidden…, the run's temporary name and its
// private link, until the next run: the run held the file open across its replacement, which
// sshfs then makes two server operations, the name empty between them.
TEST_P(SessionKilled, ServerHoldsTheUsersFileAtItsNameAndTheNextRunLeavesNothing) {
    program_result cut;
    ASSERT_NO_FATAL_FAILURE(cut_run(cut));
    bool present = false;
    const std::string left = read_file(served + "/orthoshim.ini", &present);
    const std::vector<std::string> states = run_states(MINE);
    EXPECT_TRUE(present) << "the name is empty on the server; there:" << listing(served);
    EXPECT_NE(std::find(states.begin(), states.end(), left), states.end())
        << "not a state of the calls at the name on the server:\n"
        << left.substr(0, 200) << "\nthere:" << listing(served);

    ASSERT_TRUE(disk.remount()) << disk.why();
    const program_result next = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(read_file(served + "/orthoshim.ini"), states.back());
    EXPECT_EQ(settled_names(served), std::set<std::string>{"orthoshim.ini"});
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
// file no name held. On rclone's WebDAV mount without its cache the copier's open fails right
// after a rename, or its writes do, leaving the name at 0 bytes: a run's next call then found
// the file empty and wrote the defaults alone (4 trials of 4 with the streamed copy; copies in the
// run's first call, after its read, until that read counted), until a file that settles empty is
// rebuilt from the last state the run saw.
TEST_P(CopyOverRacingRun, NeitherTheUsersSectionsNorTheCopyAreLost) {
    const copy_case& copier_case = std::get<1>(GetParam());
    // There the failed copy alone empties the file: started before the run's first read (in its
    // first 1 %), or after its last call, it leaves the run nothing of the user's to keep. Its
    // trials start from 5 % to 90 % of a run.
    const bool copy_alone_empties = std::string(std::get<0>(GetParam())) == "webdav_rclone_cache_off";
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
    std::uniform_int_distribution<long long> moment(copy_alone_empties ? span.count() / 20 : 0,
                                                    copy_alone_empties ? span.count() * 9 / 10 : span.count());
    // Twelve trials, or as many as fit in 40 s where a run is slow (rclone's WebDAV mount without
    // its cache: about 6 s), but at least three.
    const long long trials = std::clamp<long long>(40'000'000 / std::max<long long>(span.count(), 1), 3, 12);
    for (int trial = 0; trial < trials; ++trial) {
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

// With -o reconnect, sshfs opens a new session when its session ends, and the run goes on through
// it. Each trial kills the session at a random moment of a run; the next run must end with the
// user's sections and the defaults, and nothing beside them on the server. Before, about 1 drop
// in 5 left a kept copy, and once in three sittings the next run wrote the defaults alone, the
// user's sections only in the kept copy; later, in some sittings every trial left one: a private
// name whose link or rename the drop cut short stood without the record that proves it.
TEST(SessionDropped, WithReconnectTheNextRunEndsWithTheUsersSectionsAndNothingBeside) {
    scratch_mount disk;
    MOUNT_OR_SKIP(disk, kind_named("sshfs"), "reconnect");
    const std::string home = disk.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    const std::string served = disk.backing() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string users = big_users_file();
    const std::string expected = "[Mine]\r\nk=v\r\n" + users.substr(MINE.size()) + expected_managed_text();

    write_file(file, users);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/").exit_status, 1);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_EQ(read_file(file), expected);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, span.count());
    const int trials = 10;
    tally fault("the next run did not end with the user's sections, the defaults and nothing beside");
    for (int trial = 0; trial < trials; ++trial) {
        write_file(file, users);  // through the mount: a session again, if the last one went
        const pid_t session = sftp_session(disk.server());
        ASSERT_GT(session, 0) << "no SFTP session";
        const pid_t run = spawn_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
        ASSERT_GT(run, 0);
        const long long at = moment(random);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        kill(session, SIGKILL);
        int cut_status = 0;
        waitpid(run, &cut_status, 0);

        const program_result next = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
        const std::string now = read_file(served + "/orthoshim.ini");
        const std::set<std::string> names = settled_names(served);
        fault.saw(next.exit_status != 1 || now != expected || names.size() != 1,
                  "trial " + std::to_string(trial) + " (seed " + std::to_string(seed) + "), the session killed " +
                      std::to_string(at) + " us into a run of " + std::to_string(span.count()) +
                      " us; the cut run's status " + std::to_string(cut_status) + ", the next run's " +
                      std::to_string(next.exit_status) + " " + next.err + "; " + std::to_string(now.size()) +
                      " bytes at the name (" + (now == expected ? "as expected" : "not as expected") +
                      "), beside it:" + listing(served));
    }
    expect_never(fault, trials);
}

INSTANTIATE_TEST_SUITE_P(HiddenWhileOpen, CopyOverRacingRun,
                         ::testing::Combine(::testing::Values(std::string("sshfs"), std::string("encfs")),
                                            ::testing::ValuesIn(COPY_CASES)),
                         [](const ::testing::TestParamInfo<CopyOverRacingRun::ParamType>& param) {
                             return std::get<0>(param.param) + "_" + std::get<1>(param.param).name;
                         });

// rclone's WebDAV mount without its cache: cp's open of the file can fail with EPERM just after a
// run's rename, yet leave the name at 0 bytes. Before, the run then rebuilt the file from nothing
// in 5 of 40 trials.
INSTANTIATE_TEST_SUITE_P(Webdav, CopyOverRacingRun,
                         ::testing::Combine(::testing::Values(std::string("webdav_rclone_cache_off")),
                                            ::testing::ValuesIn(COPY_CASES)),
                         [](const ::testing::TestParamInfo<CopyOverRacingRun::ParamType>& param) {
                             return std::get<0>(param.param) + "_" + std::get<1>(param.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Sftp, SessionKilled, ::testing::ValuesIn(KILL_CASES),
                         [](const ::testing::TestParamInfo<kill_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

// Homes beyond the local disk whose server can go away mid-run: on sshfs a rename over an open
// file reaches the server as two renames (the old file hidden under another name first), so an
// SFTP session that dies between them leaves the settings name empty on the server. The file is
// still there under the run's private name, and the next run puts it back before it goes on.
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
#include <string>
#include <thread>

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
    file_system_kind sshfs{};
    for (const file_system_kind& kind : file_system_kinds()) {
        if (std::string(kind.name) == "sshfs") sshfs = kind;
    }
    ASSERT_NE(sshfs.name, nullptr);
    scratch_mount disk;
    MOUNT_OR_SKIP(disk, sshfs, "");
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

INSTANTIATE_TEST_SUITE_P(Sftp, SessionKilled, ::testing::ValuesIn(KILL_CASES),
                         [](const ::testing::TestParamInfo<kill_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

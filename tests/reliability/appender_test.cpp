// Another program appends a section at a steady pace (open with O_APPEND, write, close, as `>>`
// does) while runs go on, on fresh mounts of the file systems homes live on. Each opener can reach
// the file a run is about to replace, or the one it just put in place: what it wrote must end up
// in the file at the name. Counted over a thousand sections, since what is measured is a rate: at
// most 1 in 1000 lost. What is left on every file system, exchange or not, is an opener that found
// the name before a call replaced the file and opens it only after the call's last look. A run
// that gives way to the appender and warns loses nothing of it, but at most half may. On a network
// home the appender may be on another machine: a second client's mount of the same server folder,
// whose opens, locks and leases the runs' mount never sees; there the file is read on the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "file_systems.h"
#include "support.h"

namespace {

const std::string SAVE_FAILED = "設定保存失敗";

struct appender_case {
    const char* kind;    // of file_system_kinds(), or "tmpfs"
    int every_ms;        // the appender's pause between two sections
    int sections;        // it writes this many, then stops
    int lost_per_1000;   // at most this many in 1000 may be missing from the file at the end
    bool other_machine;  // the appender writes through another machine's mount of the server folder
};

// Before, an appender on the other machine lost 15 to 28 of about 900 sections at 2 ms and 6 to 14
// of about 240 at 10 ms: a run put its new file in, the appender wrote to it, and the run, finding
// its old file changed, gave the name back to the old file, dropping the new one. Then, with the
// old file proven by its private name's bytes, none was lost, but at 2 ms nearly every run gave
// way (21 of 22): the file grew between each call's read and its check, until what was appended
// there joined the edit. Then, on a loaded machine, 2 to 7 of 1000 were lost at 10 ms: the
// appender opened the old file before a call's rename and wrote after its last look, until calls
// give such a writer a moment once one was seen.
const appender_case APPENDER_CASES[] = {
    {"ext4", 2, 1000, 1, false},   {"ext4", 10, 1000, 1, false},      {"tmpfs", 2, 1000, 1, false},
    {"tmpfs", 10, 1000, 1, false}, {"exfat_fuse", 2, 1000, 1, false}, {"exfat_fuse", 10, 1000, 1, false},
    {"sshfs", 2, 1000, 1, false},  {"sshfs", 10, 1000, 1, false},     {"sshfs", 2, 1000, 1, true},
    {"sshfs", 10, 1000, 1, true},
};

std::string case_name(const appender_case& c) {
    return std::string(c.kind) + (c.other_machine ? "_OtherMachine" : "") + "_Every" + std::to_string(c.every_ms) +
           "ms";
}

void PrintTo(const appender_case& c, std::ostream* os) { *os << case_name(c); }

// A fresh tmpfs under a temporary directory, unmounted and removed when it goes.
struct tmpfs_mount {
    ~tmpfs_mount() {
        if (mounted) umount2(point.c_str(), MNT_DETACH);
        if (!root.empty()) remove_tree(root);
    }
    bool mount() {
        root = make_temp_directory();
        point = root + "/mount";
        if (root.empty() || mkdir(point.c_str(), 0755) != 0) return why = "no temporary directory", false;
        mounted = ::mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0777") == 0;
        if (!mounted) why = std::string("mounting tmpfs failed: ") + std::strerror(errno);
        return mounted;
    }
    std::string root;
    std::string point;
    std::string why;
    bool mounted = false;
};

// Appends count sections to file, one every pause, each through its own O_APPEND open, then
// exits 0; 1 when a write fails. A name missing for an instant (a FUSE rename that is two on the
// file system) is opened again, as a program that reopens would.
[[noreturn]] void append_sections(const std::string& file, int count, int every_ms) {
    for (int i = 0; i < count;) {
        const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            usleep(500);
            continue;
        }
        const std::string section = "[Appended" + std::to_string(i) + "]\r\nn=" + std::to_string(i) + "\r\n";
        if (fd < 0 || write(fd, section.data(), section.size()) != static_cast<ssize_t>(section.size())) _exit(1);
        if (close(fd) != 0) _exit(1);
        ++i;
        usleep(static_cast<useconds_t>(every_ms) * 1000);
    }
    _exit(0);
}

class Appender : public ::testing::TestWithParam<appender_case> {};

TEST_P(Appender, LosesAtMostOneSectionInAThousand) {
    const appender_case& c = GetParam();
    scratch_mount disk;
    tmpfs_mount memory;
    std::string dir;
    if (std::string(c.kind) == "tmpfs") {
        if (geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("mounting needs root");
        if (!memory.mount()) SKIP_OR_FAIL_UNDER_CI(memory.why);
        dir = memory.point;
    } else {
        MOUNT_OR_SKIP(disk, kind_named(c.kind), "");
        dir = disk.dir();
    }
    const std::string home = dir + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    write_file(file, "[Mine]\r\nk=v\r\n");
    std::string appended = file;  // where the appender opens it
    std::string truth = file;     // where it is read at the end
    if (c.other_machine) {
        ASSERT_TRUE(disk.mount_other_machine()) << disk.why();
        appended = disk.other_dir() + "/home/orthoshim.ini";
        truth = disk.backing() + "/home/orthoshim.ini";
    }

    const pid_t appender = fork();
    ASSERT_GE(appender, 0);
    if (appender == 0) append_sections(appended, c.sections, c.every_ms);
    // Runs one after another for as long as the appender writes, within the test's time.
    int runs = 0;
    int gave_up = 0;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (waitpid(appender, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(appender, SIGKILL);
            waitpid(appender, &status, 0);
            FAIL() << "the appender did not finish in time; " << runs << " runs";
        }
        const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), dir);
        ++runs;
        if (result.exit_status != 1) {
            // A run that gives up says so, and leaves the file to the appender.
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_TRUE(is_warning_line(result.err, SAVE_FAILED)) << result.err;
            ++gave_up;
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the appender failed to write";

    // Each section, counted by its header: never doubled or torn, and the user's own kept.
    const std::string after = read_file(truth);
    EXPECT_EQ(after.rfind("[Mine]\r\nk=v\r\n", 0), 0u);
    int lost = 0;
    std::string first_lost;
    for (int i = 0; i < c.sections; ++i) {
        const std::string header = "[Appended" + std::to_string(i) + "]\r\n";
        const auto at = after.find(header);
        if (at == std::string::npos) {
            if (lost++ == 0) first_lost = header;
            continue;
        }
        EXPECT_EQ(after.find(header, at + 1), std::string::npos) << header << " twice";
        const std::string line = "n=" + std::to_string(i) + "\r\n";
        EXPECT_EQ(after.compare(at + header.size(), line.size(), line), 0) << header << " torn";
    }
    std::string beside;
    for (const std::string& name : directory_names(truth.substr(0, truth.rfind('/')))) beside += " " + name;
    EXPECT_LE(lost * 1000, c.lost_per_1000 * c.sections)
        << lost << " of " << c.sections << " sections lost (the first " << first_lost << ") in " << runs << " runs, "
        << gave_up << " of which gave up; in the directory:" << beside;
    // A run that gives way loses nothing, but runs that nearly all give way reset nothing: the
    // appender must not keep the reset from the file.
    EXPECT_LE(gave_up * 2, runs) << gave_up << " of " << runs << " runs gave up";
    RecordProperty("sections_lost", lost);
    RecordProperty("runs", runs);
    RecordProperty("runs_that_gave_up", gave_up);
    std::printf("%s: %d of %d sections lost in %d runs, %d of which gave up\n", case_name(c).c_str(), lost, c.sections,
                runs, gave_up);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Appender, ::testing::ValuesIn(APPENDER_CASES),
                         [](const ::testing::TestParamInfo<appender_case>& param) { return case_name(param.param); });

}  // namespace

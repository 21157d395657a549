// File systems that keep no modes, and directories where nothing can be removed: a run writes
// where every in-place writer can, and where it could never clean up it creates nothing at all.
#include <gtest/gtest.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "../common/expected_defaults.h"
#include "file_systems.h"
#include "support.h"

namespace {

const std::string MINE = "[Mine]\r\nk=v\r\n";

struct quirk_case {
    const char* name;
    const char* kind;     // of file_system_kinds()
    const char* options;  // mount options
    bool other_user;      // runs as the unprivileged user, not the mount's owner
    bool append_only;     // chattr +a on the settings directory
    bool file_exists;     // MINE is there before the runs
    bool written;         // the runs finish; else each warns and changes nothing
};

const quirk_case QUIRK_CASES[] = {
    // A dual-boot fstab line: mounted by root for everyone, every file 0777 and root's.
    {"ExfatForEveryone", "exfat_fuse", "umask=000", true, false, true, true},
    {"ExfatForEveryoneWithoutAFile", "exfat_fuse", "umask=000", true, false, false, true},
    {"Ext4AppendOnlyDirectory", "ext4", "", false, true, true, false},
    {"Ext4AppendOnlyDirectoryWithoutAFile", "ext4", "", false, true, false, false},
};

void PrintTo(const quirk_case& c, std::ostream* os) { *os << c.name; }

class FileSystemQuirk : public ::testing::TestWithParam<quirk_case> {
protected:
    void TearDown() override {
        if (GetParam().append_only && !home.empty()) {
            std::ignore = run_program({"/usr/bin/chattr", "-a", home}, base_environment({}), "/");
        }
        if (!root.empty()) remove_tree(root);
    }

    unprivileged_user user{};
    scratch_mount disk;
    std::string root;  // the program's copy, where the user can run it
    std::string program;
    std::string home;
};

TEST_P(FileSystemQuirk, RunsWhereInPlaceWritersCanAndLeaveNothingBehind) {
    const quirk_case& c = GetParam();
    MOUNT_OR_SKIP(disk, kind_named(c.kind), c.options);
    home = disk.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    if (c.file_exists) write_file(file, MINE);
    user = the_unprivileged_user();
    program = ORTHOSHIM_INIT;
    if (c.other_user) {
        if (!user.switched) GTEST_SKIP() << "needs root, to mount for another user";
        ASSERT_NO_FATAL_FAILURE(make_unprivileged_root(user, root, program));
        std::string mount_point = disk.dir();
        ASSERT_EQ(chmod(dirname(mount_point.data()), 0755), 0);
    }
    if (c.append_only) {
        const program_result chattr = run_program({"/usr/bin/chattr", "+a", home}, base_environment({}), "/");
        ASSERT_EQ(chattr.exit_status, 0) << chattr.err;
    }
    struct stat before {};
    const bool existed = stat(file.c_str(), &before) == 0;
    const std::set<std::string> names = directory_names(home);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::vector<std::string> argv =
            c.other_user ? as_unprivileged(user, {program}) : std::vector<std::string>{program};
        const program_result result = run_program(argv, base_environment({"HOME=" + home}), "/");
        if (c.written) {
            EXPECT_EQ(result.exit_status, 1) << result.err;
            EXPECT_EQ(read_file(file), (c.file_exists ? MINE : "") + expected_managed_text());
            EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
        } else {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.err, warning_line("設定保存失敗", run_wrote::no));
            EXPECT_EQ(read_file(file), c.file_exists ? MINE : "");
            EXPECT_EQ(directory_names(home), names) << "a file was made where none can be removed";
        }
        // The file system's modes: the file reads back as every file there does.
        struct stat after {};
        if (existed && stat(file.c_str(), &after) == 0) {
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mounted, FileSystemQuirk, ::testing::ValuesIn(QUIRK_CASES),
                         [](const ::testing::TestParamInfo<quirk_case>& param) {
                             return std::string(param.param.name);
                         });

// On every file system: a file of the writer's naming goes only with the mark; without it (and
// without a record of the run's), it may hold another program's work and is kept under a
// recovery name. Either way the run finishes without a warning.
class LeftoverOn : public ::testing::TestWithParam<file_system_kind> {};

TEST_P(LeftoverOn, GoesOnlyWithTheMark) {
    scratch_mount disk;
    MOUNT_OR_SKIP(disk, GetParam(), "");
    const std::string home = disk.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    write_file(file, MINE);
    const std::string marked = home + "/.orthoshim.ini.orthoshim-init-Ab12Cd.tmp";
    const std::string unmarked = home + "/.orthoshim.ini.orthoshim-init-Ef34Gh.tmp";
    write_file(marked, "left by a killed run");
    write_file(unmarked, "displaced by a killed run");
    const bool marks = setxattr(marked.c_str(), "user.orthoshim-init", "temporary", 9, 0) == 0;

    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(file), MINE + expected_managed_text());
    std::multiset<std::string> kept;
    for (const std::string& name : directory_names(home)) {
        if (name == "orthoshim.ini") continue;
        EXPECT_TRUE(is_kept_name(name)) << name;
        kept.insert(read_file(home + "/" + name));
    }
    if (marks) {
        EXPECT_EQ(kept, std::multiset<std::string>{"displaced by a killed run"});
    } else {
        EXPECT_EQ(kept, (std::multiset<std::string>{"displaced by a killed run", "left by a killed run"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeftoverOn, ::testing::ValuesIn(file_system_kinds()),
                         [](const ::testing::TestParamInfo<file_system_kind>& kind) {
                             return std::string(kind.param.name);
                         });

}  // namespace

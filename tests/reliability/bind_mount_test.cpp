// A settings file mounted on its own, as a container's `-v file:file` does: no rename can replace
// a mount point (EBUSY), so a run can never reset it. It warns once and changes nothing; mounting
// the directory instead is what works.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

// Unmounts what was mounted at path when it goes, also when an assertion ends the test early.
struct bind_mount {
    std::string path;
    bool mounted = false;
    ~bind_mount() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(BindMountedFile, RunWarnsOnceAndChangesNothing) {
    if (geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("needs root, to mount a file");
    temp_home temp;
    ASSERT_TRUE(temp.made());
    const std::string start = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.doc=1\r\n";
    const std::string outside = temp.root + "/outside.ini";
    write_file(outside, start);
    write_file(temp.file, "");
    bind_mount mount_point{temp.file};
    if (mount(outside.c_str(), temp.file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        // A container without CAP_SYS_ADMIN: no set-up can give the test a mount there.
        GTEST_SKIP() << "mount --bind is not allowed here: " << std::strerror(errno);
    }
    mount_point.mounted = true;

    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + temp.home}), temp.root);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, warning_line("設定保存失敗", run_wrote::no));
    EXPECT_EQ(read_file(temp.file), start);
    EXPECT_EQ(read_file(outside), start);
    EXPECT_EQ(directory_names(temp.home), std::set<std::string>{"orthoshim.ini"});
}

}  // namespace

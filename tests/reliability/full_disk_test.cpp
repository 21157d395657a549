// A full disk: runs on a small tmpfs with only a few pages left. The run either finishes, or
// stops with the one save warning and leaves the file of the last call that succeeded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

constexpr long page = 4096;
// Free pages left for a run: none, a few (the file outgrows them part way), plenty.
constexpr long FREE_PAGES[] = {0, 1, 2, 3, 4, 5, 6, 8, 64};

// Fills the disk with ballast, then gives back free_pages pages of it.
bool leave_free(const std::string& ballast, long free_pages) {
    const int fd = open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string chunk(page, 'b');
    off_t size = 0;
    for (;;) {
        const ssize_t put = write(fd, chunk.data(), chunk.size());
        if (put <= 0) break;
        size += put;
    }
    const bool full = errno == ENOSPC;
    const bool ok = full && ftruncate(fd, std::max<off_t>(0, size - free_pages * page)) == 0;
    close(fd);
    return ok;
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.made());
        disk = root + "/disk";
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,nr_inodes=4096,mode=0755") != 0) {
            const std::string why = std::strerror(errno);
            SKIP_OR_FAIL_UNDER_CI("needs root, to mount a tmpfs (" << why << ")");
        }
        mounted = true;
    }
    // Before temp removes the directory.
    void TearDown() override {
        if (mounted) umount2(disk.c_str(), MNT_DETACH);
    }

    temp_home temp;
    const std::string& root = temp.root;
    std::string disk;
    bool mounted = false;
};

TEST_F(FullDisk, FailedWriteLeavesTheLastGoodStateAndOneWarning) {
    const std::string home = disk + "/home";
    const std::string file = home + "/orthoshim.ini";
    const std::string ballast = disk + "/ballast";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    // About two pages of other text, so each call's new copy needs pages of its own.
    std::string start = "[Notes]\r\n";
    for (int i = 0; i < 80; ++i) start += "line" + std::to_string(i) + "=" + std::string(80, 'n') + "\r\n";
    start += "[NOCHECK]\r\n.txt=9\r\n[SEARCH]\r\n26=stale\r\n";
    const std::vector<std::string> states = run_states(start);

    bool stopped_part_way = false;
    for (const long free_pages : FREE_PAGES) {
        SCOPED_TRACE(std::to_string(free_pages) + " free pages");
        unlink(ballast.c_str());
        write_file(file, start);
        ASSERT_EQ(read_file(file), start);
        ASSERT_TRUE(leave_free(ballast, free_pages));

        const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
        bool exists = false;
        const std::string after = read_file(file, &exists);
        ASSERT_TRUE(exists);
        const auto state = std::find(states.begin(), states.end(), after);
        ASSERT_NE(state, states.end()) << "not the state of any call:\n" << after;
        EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
        if (result.exit_status == 1) {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(after, states.back());
        } else {
            EXPECT_EQ(result.exit_status, 0);
            // Part-way only where a call had written.
            EXPECT_EQ(result.err,
                      warning_line("設定保存失敗", state != states.begin() ? run_wrote::yes : run_wrote::no));
            EXPECT_NE(after, states.back());
            stopped_part_way = stopped_part_way || (state != states.begin());
        }
        if (free_pages == 0) {
            EXPECT_EQ(result.exit_status, 0) << "no room even for the probe";
        }
        if (free_pages == 64) {
            EXPECT_EQ(result.exit_status, 1) << "room for every call";
        }
    }
    EXPECT_TRUE(stopped_part_way) << "no run ran out of room part way: the file no longer fits the disk sizes";
}

TEST_F(FullDisk, NoInodeLeftLeavesTheFileUntouched) {
    const std::string home = disk + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const std::string start = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.txt=9\r\n";
    write_file(file, start);
    ASSERT_EQ(read_file(file), start);
    // Empty files until the file system has no inode left for the writer's new copy.
    const std::string fill = disk + "/fill";
    ASSERT_EQ(mkdir(fill.c_str(), 0755), 0);
    for (long i = 0;; ++i) {
        const int fd = open((fill + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        close(fd);
    }
    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, warning_line("設定保存失敗", run_wrote::no));
    EXPECT_EQ(read_file(file), start);
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

// A sparse file can claim more bytes than any string can hold (tmpfs takes sizes of exabytes):
// the call fails with the warning, as when memory runs out, rather than end the process.
TEST_F(FullDisk, SparseFileOfExabytesFailsTheCallWithTheWarning) {
    const std::string home = disk + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    write_file(file, "[Mine]\r\nk=v\r\n");
    const off_t exabytes = off_t{5} << 60;
    ASSERT_EQ(truncate(file.c_str(), exabytes), 0) << std::strerror(errno);
    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, warning_line("設定保存失敗", run_wrote::no));
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, exabytes);
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

}  // namespace

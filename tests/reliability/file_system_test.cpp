// Runs on the file systems homes and Documents folders live on: a dual-boot NTFS or exFAT
// partition through FUSE, FAT, and the FUSE layers of containers and pooled disks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "../common/expected_defaults.h"
#include "file_systems.h"
#include "platform/posix/profile/file_system.h"
#include "support.h"

namespace {

class OnFileSystem : public ::testing::TestWithParam<file_system_kind> {
protected:
    void SetUp() override {
        MOUNT_OR_SKIP(disk, GetParam(), "");
        home = disk.dir() + "/home";
        file = home + "/orthoshim.ini";
        ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    }

    scratch_mount disk;
    std::string home;
    std::string file;
};

// What the tests and docs say of each file system is what it does: the writer's protocol
// depends on the exchange and on hard links.
TEST_P(OnFileSystem, ExchangeAndHardLinksAreAsListed) {
    write_file(home + "/a", "a");
    write_file(home + "/b", "b");
    const bool exchanged =
        renameat2(AT_FDCWD, (home + "/a").c_str(), AT_FDCWD, (home + "/b").c_str(), RENAME_EXCHANGE) == 0;
    EXPECT_EQ(exchanged, GetParam().renames_exchange) << std::strerror(errno);
    if (exchanged) {
        EXPECT_EQ(read_file(home + "/a"), "b");
    }
    const bool linked = link((home + "/b").c_str(), (home + "/c").c_str()) == 0;
    EXPECT_EQ(linked, GetParam().hard_links) << std::strerror(errno);
}

TEST_P(OnFileSystem, RunKeepsOtherSectionsAndLeavesNothingElse) {
    write_file(file, "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.doc=1\r\n");
    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), home);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n" + expected_managed_text());
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
    // Twice: a second run finds the first one's file as it left it.
    const program_result again = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), home);
    EXPECT_EQ(again.exit_status, 1) << again.err;
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n" + expected_managed_text());
}

// The writer waits for other writers by a read lease, which the owner gets on every kind here:
// refused (EAGAIN) while anyone has the file open for writing, through the mount.
TEST_P(OnFileSystem, ReadLeaseIsRefusedWhileTheFileIsOpenForWriting) {
    write_file(file, "[Mine]\r\nk=v\r\n");
    const int writer = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    EXPECT_EQ(fcntl(reader, F_SETLEASE, F_RDLCK), -1);
    EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
    close(writer);
    EXPECT_EQ(fcntl(reader, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
    EXPECT_EQ(fcntl(reader, F_GETLEASE), F_RDLCK);
    close(reader);
}

// The writer lets an unbroken lease stand in for reading the file again only on the kernel's own
// disk file systems: through FUSE the file's bytes can change below the layer or in the server
// while the lease on the file here stays unbroken.
TEST_P(OnFileSystem, LeaseStandsInForTheContentOnlyOnTheKernelsDiskFileSystems) {
    const int dir = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << std::strerror(errno);
    EXPECT_EQ(profile_of(dir).lease_sees_every_writer, std::string(GetParam().name) == "ext4");
    close(dir);
}

// bindfs names no subtype, so its mount has the plain FUSE type, as davfs2's does; but it is
// mounted from a directory, not a server's URL, and sends nothing late: the run replaces the file
// by a rename, and a reader that had the old file open still reads it whole, not a rewrite in
// place. Before, every run there rewrote the file in place, as on davfs2.
TEST(PlainFuseType, MountedFromADirectoryIsReplacedByARename) {
    scratch_mount disk;
    MOUNT_OR_SKIP(disk, kind_named("bindfs"), "");
    const std::string home = disk.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string mine = "[Mine]\r\nk=v\r\n";
    write_file(file, mine);
    const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), home);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    char held[64] = {};
    const ssize_t got = pread(reader, held, sizeof held, 0);
    close(reader);
    EXPECT_EQ(std::string(held, got > 0 ? static_cast<std::size_t>(got) : 0), mine) << "rewritten in place";
    EXPECT_EQ(read_file(file), mine + expected_managed_text());
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnFileSystem, ::testing::ValuesIn(file_system_kinds()),
                         [](const ::testing::TestParamInfo<file_system_kind>& kind) {
                             return std::string(kind.param.name);
                         });

class ScratchMountGone : public ::testing::TestWithParam<file_system_kind> {};

// The fixture's own promise: once it goes, nothing of it is left in the temporary directory. A
// driver that writes what it still holds after the unmount (cryfs, its blocks in the backing
// directory) must be done before the tree is removed, or it makes the directory anew.
TEST_P(ScratchMountGone, LeavesNothingBehindOnceItGoes) {
    std::string root;
    {
        scratch_mount disk;
        MOUNT_OR_SKIP(disk, GetParam(), "");
        root = disk.dir().substr(0, disk.dir().rfind('/'));
        // Files that cryfs puts in its backing directory as blocks a second or so later, then as
        // many again, which it writes there only after the unmount: the removal of the first
        // meets the writing of the others.
        std::mt19937 random(7);
        for (int i = 0; i < 64; ++i) {
            std::string block(64 << 10, '\0');
            for (char& c : block) c = static_cast<char>(random());
            const std::string name = disk.dir() + "/file-" + std::to_string(i);
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
            close(fd);
            if (i == 31) std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    EXPECT_FALSE(path_exists(root));
    // A driver still at work would write again within moments.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::set<std::string> left = path_exists(root) ? tree_paths(root) : std::set<std::string>{};
    EXPECT_FALSE(path_exists(root)) << left.size() << " paths, first " << (left.empty() ? "" : *left.begin());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScratchMountGone, ::testing::ValuesIn(file_system_kinds()),
                         [](const ::testing::TestParamInfo<file_system_kind>& kind) {
                             return std::string(kind.param.name);
                         });

}  // namespace

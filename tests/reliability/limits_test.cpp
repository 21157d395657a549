// Limits and odd settings of the process that runs the program: a file-size limit, too little
// memory, a umask without the owner's write bit, a shared file of a group, a directory sync that
// fails. Each ends in a correct run or in the one save warning, never in a silent death.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

const std::string SAVE_FAILED = "設定保存失敗";

class Limits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp.made()); }

    program_result run(const std::vector<std::string>& before_program = {}) {
        std::vector<std::string> argv = before_program;
        argv.push_back(ORTHOSHIM_INIT);
        return run_program(argv, traced_environment({"HOME=" + home}), root);
    }

    void expect_untouched_with_warning(const program_result& result, const std::string& start) {
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, warning_line(SAVE_FAILED, run_wrote::no));
        EXPECT_EQ(read_file(file), start);
        EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
    }

    temp_home temp;
    std::string& root = temp.root;
    std::string& home = temp.home;
    std::string& file = temp.file;
};

TEST_F(Limits, FileSizeLimitFailsTheCallInsteadOfKillingTheRun) {
    const std::string start = "[Mine]\r\nk=" + std::string(4000, 'v') + "\r\n";
    write_file(file, start);
    expect_untouched_with_warning(run({"/usr/bin/prlimit", "--fsize=2048"}), start);
}

TEST_F(Limits, NoMemoryForTheFileFailsTheCallWithTheWarning) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // More text than the address-space limit leaves room for: the paths fit, the file does not.
    const std::string start = "[Mine]\r\nk=" + std::string(std::size_t{96} << 20, 'v') + "\r\n";
    write_file(file, start);
    expect_untouched_with_warning(run({"/usr/bin/prlimit", "--as=" + std::to_string(160 << 20)}), start);
#endif
}

// Each umask's new file, and a second run that must be able to edit it.
TEST_F(Limits, NewFileIsWritableByItsOwnerWhateverTheUmask) {
    for (const mode_t mask : {0022, 0222, 0277, 0077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        unlink(file.c_str());
        char command[64];
        std::snprintf(command, sizeof command, "umask %03o; exec \"$0\"", static_cast<unsigned>(mask));
        for (int run_number = 0; run_number < 2; ++run_number) {
            const program_result result =
                run_program({"/bin/sh", "-c", command, ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
            EXPECT_EQ(result.exit_status, 1) << result.err;
        }
        EXPECT_EQ(read_file(file), expected_managed_text());
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, (0666 & ~mask) | 0600);
    }
}

// Alice's file of the group staff, run by Bob, a member: the group and the mode stay, so Alice can
// still write it; only its owner is the runner's, as any replacement by rename makes it.
TEST_F(Limits, SharedFileKeepsItsGroupAndMode) {
    const unprivileged_user bob = the_unprivileged_user();
    if (!bob.switched) SKIP_OR_FAIL_UNDER_CI("needs root, to make a file of another user and group");
    constexpr gid_t staff = 50;
    std::string program;
    remove_tree(root);
    ASSERT_NO_FATAL_FAILURE(make_unprivileged_root(bob, root, program));
    home = root + "/home";
    file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0775), 0);
    ASSERT_EQ(chown(home.c_str(), 0, staff), 0);
    ASSERT_EQ(chmod(home.c_str(), 0775), 0);
    write_file(file, "[Alice]\r\nk=v\r\n");
    ASSERT_EQ(chown(file.c_str(), 0, staff), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);

    const program_result result =
        run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(bob.uid), "--regid=" + std::to_string(bob.gid),
                     "--groups=" + std::to_string(staff), "--", program},
                    base_environment({"HOME=" + home}), root);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(read_file(file), "[Alice]\r\nk=v\r\n" + expected_managed_text());
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, staff);
    EXPECT_EQ(status.st_mode & 07777, 0664u);
    EXPECT_EQ(status.st_uid, bob.uid);
}

// strace makes the Nth fsync fail: each write syncs its new file, then the directory. The probe's
// failure goes unreported by design, so the fourth, the directory sync of the NOCHECK erasure, tells.
TEST_F(Limits, DirectorySyncErrorFailsTheCallUnlessSyncIsNotSupported) {
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    const std::string start = "[Mine]\r\nk=v\r\n";
    write_file(file, start);
    const program_result failed =
        run({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=4"});
    EXPECT_EQ(failed.exit_status, 0);
    // The probe and the erasure were in place before the erasure's sync failed (the erasure
    // takes out what the probe wrote); the run stopped there, part-way.
    EXPECT_EQ(failed.err, warning_line(SAVE_FAILED, run_wrote::yes));
    EXPECT_EQ(read_file(file), start);
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});

    for (const char* error : {"EINVAL", "EOPNOTSUPP"}) {  // strace knows ENOTSUP by this name
        SCOPED_TRACE(error);
        write_file(file, start);
        const program_result ignored = run({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                            std::string("inject=fsync:error=") + error + ":when=2+2"});
        EXPECT_EQ(ignored.exit_status, 1) << ignored.err;
        EXPECT_EQ(read_file(file), start + expected_managed_text());
    }
}

}  // namespace

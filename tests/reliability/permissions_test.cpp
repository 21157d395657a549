// Permissions, as an unprivileged user: what the user may not write stays as it was, with the
// warning the program defines; a successful run keeps the file's mode and a link to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "../common/where_answers.h"
#include "support.h"

namespace {

const std::string CONTENT = "[Mine]\r\nk=v\r\n[NOCHECK]\r\n.txt=7\r\n";

class Permissions : public ::testing::Test {
protected:
    void SetUp() override {
        user = the_unprivileged_user();
        ASSERT_NO_FATAL_FAILURE(make_unprivileged_root(user, root, program));
        home = root + "/home";
        file = home + "/orthoshim.ini";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        give(home);
    }
    void TearDown() override { remove_tree(root); }

    // Makes path the user's (a no-op when the tests run as that user).
    void give(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid), 0); }

    program_result run(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_program(as_unprivileged(user, argv), base_environment({"HOME=" + home}), root);
    }

    // A dry run gives the warning the run then gives, no diff, and leaves the file as it was.
    void expect_dry_run_foresees(const std::string& warning) {
        const program_result dry = run({"--dry-run"});
        EXPECT_EQ(dry.out, "");
        expect_untouched_with(dry, warning);
        expect_untouched_with(run(), warning);
    }

    void expect_untouched_with(const program_result& result, const std::string& warning) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, warning_line(warning, run_wrote::no));
        EXPECT_EQ(read_file(file), CONTENT);
        EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
    }

    unprivileged_user user{};
    std::string root;
    std::string program;
    std::string home;
    std::string file;
};

TEST_F(Permissions, DirectoryWithoutWritePermission) {
    write_file(file, CONTENT);
    give(file);
    // No write bit at all: the folder's read-only attribute.
    ASSERT_EQ(chmod(home.c_str(), 0555), 0);
    expect_untouched_with(run(), "マイドキュメントが読み取り専用です");
    if (!user.switched) SKIP_OR_FAIL_UNDER_CI("needs root, to set up a directory of another user");
    // Writable by its owner only, and the owner is someone else: nothing tells it in advance.
    ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    expect_untouched_with(run(), "設定保存失敗");
}

TEST_F(Permissions, ReadOnlyFile) {
    write_file(file, CONTENT);
    give(file);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    expect_untouched_with(run(), "orthoshim.ini は読み込み専用です");
}

TEST_F(Permissions, FileOwnedByAnotherUser) {
    if (!user.switched) SKIP_OR_FAIL_UNDER_CI("needs root, to set up a file of another user");
    write_file(file, CONTENT);
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // The directory is the user's, so a rename could replace the file: the writer must not.
    expect_untouched_with(run(), "設定保存失敗");
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
}

// orthoshim.ini a link to a file of root's in a directory of root's, as a link to /etc/passwd is:
// the first write fails, nothing was written, and the warning says so, not "part-way"; --where
// gives the same warning.
TEST_F(Permissions, LinkToAFileTheUserCannotWriteIsLeftAndNotCalledPartWay) {
    if (!user.switched) SKIP_OR_FAIL_UNDER_CI("needs root, to set up a directory and a file of another user");
    const std::string system = root + "/system";
    const std::string target = system + "/passwd";
    ASSERT_EQ(mkdir(system.c_str(), 0755), 0);
    write_file(target, CONTENT);
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(symlink("../system/passwd", file.c_str()), 0);
    give(file);
    expect_dry_run_foresees("設定保存失敗");
    const std::string line =
        "orthoshim-init: 設定保存失敗 (saving the settings failed; the file was not changed) [aspell-15.dll]\n";
    EXPECT_EQ(run().err, line);
    const program_result where = run({"--where"});
    EXPECT_EQ(where.err, line);
    EXPECT_EQ(where.out, file + " (" + WHERE_A_RUN_WARNS + ")\n");
    char link[64] = {};
    ASSERT_GT(readlink(file.c_str(), link, sizeof link - 1), 0) << "the link was replaced";
    EXPECT_STREQ(link, "../system/passwd");
    EXPECT_EQ(directory_names(system), std::set<std::string>{"passwd"});
}

// What the user may not write, a dry run foresees: a directory without write permission, one of
// another user, a file of another user.
TEST_F(Permissions, DryRunForeseesWhatTheRunCannotWrite) {
    write_file(file, CONTENT);
    give(file);
    ASSERT_EQ(chmod(home.c_str(), 0555), 0);
    expect_dry_run_foresees("マイドキュメントが読み取り専用です");
    if (!user.switched) SKIP_OR_FAIL_UNDER_CI("needs root, to set up a directory and a file of another user");
    ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    expect_dry_run_foresees("設定保存失敗");
    give(home);
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    expect_dry_run_foresees("設定保存失敗");
}

TEST_F(Permissions, ModeAndLinkSurviveASuccessfulRun) {
    const std::string real_dir = root + "/real";
    const std::string real = real_dir + "/settings.ini";
    ASSERT_EQ(mkdir(real_dir.c_str(), 0755), 0);
    give(real_dir);
    write_file(real, CONTENT);
    give(real);
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("../real/settings.ini", file.c_str()), 0);
    give(file);

    const program_result result = run();
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err, "");
    char target[64] = {};
    ASSERT_GT(readlink(file.c_str(), target, sizeof target - 1), 0) << "the link was replaced";
    EXPECT_STREQ(target, "../real/settings.ini");
    EXPECT_EQ(read_file(real), "[Mine]\r\nk=v\r\n" + expected_managed_text());
    struct stat status {};
    ASSERT_EQ(stat(real.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, user.uid);
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
    EXPECT_EQ(directory_names(real_dir), std::set<std::string>{"settings.ini"});
}

}  // namespace

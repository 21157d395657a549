// The built program, run in temporary directories with a controlled environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../common/expected_defaults.h"
#include "../common/run_program.h"

namespace {

const std::string DEFAULTS = expected_managed_text();

class NativeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_directory();
        ASSERT_FALSE(root.empty());
        home = root + "/home";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    }
    void TearDown() override { remove_tree(root); }

    program_result run(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {ORTHOSHIM_INIT};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), env.begin(), env.end());
        return run_program(argv, environment, root);
    }
    program_result run_home(const std::vector<std::string>& args = {}) { return run({"HOME=" + home}, args); }

    void expect_success(const program_result& result, const std::string& file, const std::string& content) {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(file), content);
    }
    void expect_warning(const program_result& result, const std::string& utf8_text) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "aspell-15.dll: " + utf8_text + "\n");
    }

    std::string root;
    std::string home;
};

TEST_F(NativeProgram, HomeRouteWritesExactlyTheDefaults) {
    expect_success(run_home(), home + "/orthoshim.ini", DEFAULTS);
}

TEST_F(NativeProgram, TrailingBackslashesOfHomeAreTrimmed) {
    expect_success(run({"HOME=" + home + "\\\\"}), home + "/orthoshim.ini", DEFAULTS);
    EXPECT_FALSE(path_exists(home + "/aspell"));
}

TEST_F(NativeProgram, EmptyHomeTakesTheDocumentsFolderAndCreatesAspell) {
    const std::string config = root + "/config";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    const std::string documents = root + "/My Documents";
    ASSERT_EQ(mkdir(documents.c_str(), 0755), 0);
    write_file(config + "/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"" + documents + "\"\n");
    expect_success(run({"HOME=", "XDG_CONFIG_HOME=" + config}), documents + "/aspell/orthoshim.ini", DEFAULTS);
    EXPECT_FALSE(path_exists(home + "/orthoshim.ini"));
}

TEST_F(NativeProgram, OtherSectionsKeptByteForByteAndStaleManagedKeysGone) {
    const std::string file = home + "/orthoshim.ini";
    const std::string other = "; user notes\r\n[OTHER]\r\nkey = value \r\n\r\n";
    const std::string tail = "[Last]\r\nx=1\r\n";
    write_file(file, other + "[COMMON]\r\nold=1\r\n[nocheck]\r\n.doc=5\r\n[SEARCH]\r\n26=stale\r\n" +
                         "[CHARSET_DIC]\r\na=b\r\n[CHARSET_ENCODING]\r\nc=d\r\n" + tail);
    expect_success(run_home(), file, other + tail + DEFAULTS);
}

TEST_F(NativeProgram, RunningTwiceOrWithArgumentsGivesTheSameFile) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[OTHER]\nk=v\n");
    expect_success(run_home(), file, "[OTHER]\nk=v\n" + expected_managed_text("\n"));
    expect_success(run_home({"--reset", "C:\\elsewhere"}), file, "[OTHER]\nk=v\n" + expected_managed_text("\n"));
}

TEST_F(NativeProgram, PlainFileAtTheDirectoryPath) {
    write_file(root + "/plain", "not a directory");
    expect_warning(run({"HOME=" + root + "/plain"}), "同名のファイルが既に存在します");
    EXPECT_EQ(read_file(root + "/plain"), "not a directory");
}

TEST_F(NativeProgram, DirectoryNamedLikeTheFile) {
    ASSERT_EQ(mkdir((home + "/orthoshim.ini").c_str(), 0755), 0);
    expect_warning(run_home(), "orthoshim.ini という名のディレクトリが存在します");
}

TEST_F(NativeProgram, ReadOnlyFileIsLeftByteForByte) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[NOCHECK]\r\n.txt=7\r\n");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    expect_warning(run_home(), "orthoshim.ini は読み込み専用です");
    EXPECT_EQ(read_file(file), "[NOCHECK]\r\n.txt=7\r\n");
}

TEST_F(NativeProgram, MissingParentDirectory) {
    const std::string missing = root + "/missing/child";
    expect_warning(run({"HOME=" + missing}), "マイドキュメントが読み取り専用です");
    EXPECT_FALSE(path_exists(root + "/missing"));
}

}  // namespace

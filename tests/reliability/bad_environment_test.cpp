// Odd environments: long or strange HOME values and user-dirs.dirs files. Never a crash, nothing
// written outside the directory the rules name; one warning or a correct run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

using namespace std::string_literals;

// In each string "@" stands for the test's directory.
struct bad_environment {
    const char* name;
    std::string home;  // the HOME variable; "" sends the run to the documents folder
    // user-dirs.dirs: "" none, "<DIR>" a directory, "<FIFO>" a FIFO, "<ZERO>" a link to /dev/zero;
    // "<HUGE>" stands for 8 MB of comments
    std::string user_dirs;
    std::string written;  // the file the run writes, "" when it must warn instead
    const char* warning;
    bool may_reach_outside;  // only safe as a user who cannot write outside the test's directory
};

const std::string MY_DOCUMENTS_READ_ONLY = "マイドキュメントが読み取り専用です";

std::string repeat(const std::string& s, int n) {
    std::string result;
    for (int i = 0; i < n; ++i) result += s;
    return result;
}

const bad_environment BAD_ENVIRONMENTS[] = {
    {"HomeOfTwoKilobytes", "@/home" + repeat("/.", 1000), "", "@/home/orthoshim.ini", "", false},
    {"HomeOfEightKilobytes", "@/home" + repeat("/.", 4000), "", "", MY_DOCUMENTS_READ_ONLY.c_str(), false},
    {"HomeWithControlCharacters", "@/ctl\x01\x1b[1m\x7f\t", "", "@/ctl\x01\x1b[1m\x7f\t/orthoshim.ini", "", false},
    {"HomeWithNewline", "@/line\nbreak", "", "@/line\nbreak/orthoshim.ini", "", false},
    {"HomeOfOnlyBackslashes", "\\\\\\\\", "", "", MY_DOCUMENTS_READ_ONLY.c_str(), true},
    {"UserDirsMalformedThenValid", "",
     "XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n\0\xFF\xFE junk\nXDG_DOCUMENTS_DIR=relative\n"
     "XDG_DOCUMENTS_DIR=\"relative\"\n  XDG_DOCUMENTS_DIR=\"@/docs\"   \n"s,
     "@/docs/aspell/orthoshim.ini", "", false},
    {"UserDirsOnlyMalformed", "", "XDG_DOCUMENTS_DIR=\"\nXDG_DOCUMENTS_DIR=\"$HOMEX/d\"\n\0\0\0XDG_DOCUMENTS_DIR"s, "",
     MY_DOCUMENTS_READ_ONLY.c_str(), true},
    {"HugeUserDirs", "", "XDG_DOCUMENTS_DIR=\"@/docs\"\n<HUGE>", "@/docs/aspell/orthoshim.ini", "", false},
    {"EntryPastTheFirst64KiB", "", "<HUGE>XDG_DOCUMENTS_DIR=\"@/docs\"\n", "", MY_DOCUMENTS_READ_ONLY.c_str(), true},
    {"HugeDocumentsPath", "", "XDG_DOCUMENTS_DIR=\"@/" + std::string(100000, 'd') + "\"\n", "",
     MY_DOCUMENTS_READ_ONLY.c_str(), false},
    {"DocumentsPointAtAFile", "", "XDG_DOCUMENTS_DIR=\"@/plain\"\n", "", MY_DOCUMENTS_READ_ONLY.c_str(), false},
    {"UserDirsIsADirectory", "", "<DIR>", "", MY_DOCUMENTS_READ_ONLY.c_str(), true},
    {"UserDirsIsAFifo", "", "<FIFO>", "", MY_DOCUMENTS_READ_ONLY.c_str(), true},
    {"UserDirsIsALinkToDevZero", "", "<ZERO>", "", MY_DOCUMENTS_READ_ONLY.c_str(), true},
};

std::string placed(std::string text, const std::string& root) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
        text.replace(at, 1, root);
    }
    return text;
}

void PrintTo(const bad_environment& c, std::ostream* os) { *os << c.name; }

class BadEnvironment : public ::testing::TestWithParam<bad_environment> {
protected:
    void SetUp() override {
        user = the_unprivileged_user();
        ASSERT_NO_FATAL_FAILURE(make_unprivileged_root(user, root, program));
        for (const char* dir : {"/home", "/docs", "/config"}) ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
        write_file(root + "/plain", "a plain file");
        for (const std::string& path : tree_paths(root))
            ASSERT_EQ(lchown((root + path).c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(lchown(root.c_str(), user.uid, user.gid), 0);
    }
    void TearDown() override { remove_tree(root); }

    unprivileged_user user{};
    std::string root;
    std::string program;
};

TEST_P(BadEnvironment, OneWarningOrACorrectRunAndNothingWrittenElsewhere) {
    const bad_environment& c = GetParam();
    if (c.may_reach_outside && !user.switched)
        SKIP_OR_FAIL_UNDER_CI("needs root, to run as a user who cannot write outside");
    const bool root_file_before = path_exists("/orthoshim.ini");
    const std::string config = root + "/config";
    const std::string user_dirs = config + "/user-dirs.dirs";
    if (c.user_dirs == "<DIR>") {
        ASSERT_EQ(mkdir(user_dirs.c_str(), 0755), 0);
    } else if (c.user_dirs == "<FIFO>") {
        ASSERT_EQ(mkfifo(user_dirs.c_str(), 0644), 0);
    } else if (c.user_dirs == "<ZERO>") {
        ASSERT_EQ(symlink("/dev/zero", user_dirs.c_str()), 0);
    } else if (!c.user_dirs.empty()) {
        std::string text = placed(c.user_dirs, root);
        const auto huge = text.find("<HUGE>");
        if (huge != std::string::npos) text.replace(huge, 6, repeat("# " + std::string(1000, 'c') + "\n", 8 << 10));
        write_file(user_dirs, text);
        // Readable by the user the run is, whatever the umask of the test.
        ASSERT_EQ(chmod(user_dirs.c_str(), 0644), 0);
    }
    const std::set<std::string> before = tree_paths(root);

    const program_result result =
        run_program(as_unprivileged(user, {program}),
                    base_environment({"HOME=" + placed(c.home, root), "XDG_CONFIG_HOME=" + config}), root);
    EXPECT_EQ(result.signal, 0);
    std::set<std::string> expected = before;
    if (!c.written.empty()) {
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "");
        const std::string written = placed(c.written, root);
        EXPECT_EQ(read_file(written), expected_managed_text());
        // The file and the one directory the run may create for it.
        const std::string relative = written.substr(root.size());
        expected.insert(relative);
        expected.insert(relative.substr(0, relative.rfind('/')));
    } else {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, warning_line(c.warning));
    }
    EXPECT_EQ(tree_paths(root), expected);
    EXPECT_EQ(read_file(root + "/plain"), "a plain file");
    EXPECT_EQ(path_exists("/orthoshim.ini"), root_file_before);
}

INSTANTIATE_TEST_SUITE_P(Environments, BadEnvironment, ::testing::ValuesIn(BAD_ENVIRONMENTS),
                         [](const ::testing::TestParamInfo<bad_environment>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

namespace {

// Standard error where no one reads it: the warning is lost, the exit status is not.
enum class error_stream { pipe_without_reader, closed };

int run_with_error_stream(error_stream stream, const std::string& home) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    close(ends[0]);  // before the child exists, so its write can only fail
    const pid_t child = fork();
    if (child == 0) {
        if (stream == error_stream::pipe_without_reader) {
            dup2(ends[1], 2);
        } else {
            close(2);
        }
        close(ends[1]);
        const std::string home_variable = "HOME=" + home;
        char* const argv[] = {const_cast<char*>(ORTHOSHIM_INIT), nullptr};
        char* const envp[] = {const_cast<char*>("LC_ALL=C.UTF-8"), const_cast<char*>(home_variable.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(UnreadStandardError, WarningStillEndsWithExitStatusZero) {
    const temp_home temp;
    ASSERT_TRUE(temp.made());
    const std::string& root = temp.root;
    // A plain file where the settings directory should be: the run warns and stops.
    const std::string plain = root + "/plain";
    write_file(plain, "a plain file");
    for (const error_stream stream : {error_stream::pipe_without_reader, error_stream::closed}) {
        SCOPED_TRACE(stream == error_stream::closed ? "closed" : "pipe without a reader");
        EXPECT_EQ(run_with_error_stream(stream, plain), 0) << "128 + 13 is death by SIGPIPE";
        EXPECT_EQ(read_file(plain), "a plain file");
    }
}

}  // namespace

// Files beside the settings file that are not provably the writer's own files are never removed,
// whatever their names: a user's copies, another program's in-flight files, and what a killed run
// displaced and another program wrote to since (kept under a recovery name; the run goes on).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

const std::string START = "[Mine]\r\nk=v\r\n";
const std::string THEIRS = "their own bytes\r\n";
constexpr const char* OWN_MARK = "user.orthoshim-init";

enum class fate {
    stays,    // left as it is, and the run finishes
    removed,  // the writer's own leftover: gone, and the run finishes
    kept,     // moved to a recovery name, and the run finishes without a warning
};

struct leftover_case {
    const char* name;
    const char* file_name;  // beside orthoshim.ini
    const char* mark;       // the value of the writer's attribute, or nullptr for none
    fate expected;
    const char* bytes = nullptr;  // what the file holds; THEIRS when nullptr
};

const leftover_case LEFTOVER_CASES[] = {
    {"UsersBackup", ".orthoshim.ini.backup", nullptr, fate::stays},
    {"UsersNumberedCopy", ".orthoshim.ini.old001", nullptr, fate::stays},
    {"RsyncInFlightFile", ".orthoshim.ini.Ab12Cd", nullptr, fate::stays},
    {"RsyncShapedWithTheMark", ".orthoshim.ini.Ab12Cd", "temporary", fate::stays},
    {"OwnNamingWithAnotherSuffix", ".orthoshim.ini.orthoshim-init-Ab12Cd.tmp.bak", "temporary", fate::stays},
    {"OwnNamingTooShort", ".orthoshim.ini.orthoshim-init-Ab12C.tmp", "temporary", fate::stays},
    {"OwnLeftover", ".orthoshim.ini.orthoshim-init-Ab12Cd.tmp", "temporary", fate::removed},
    {"OwnNamingWithoutTheMark", ".orthoshim.ini.orthoshim-init-Ab12Cd.tmp", nullptr, fate::kept},
    {"OwnNamingWithAnotherMark", ".orthoshim.ini.orthoshim-init-Ab12Cd.tmp", "someone else's", fate::kept},
    // A basis mark whose size and digest are not what the file holds: written to after the mark.
    {"OwnNamingWithAStaleBasisMark", ".orthoshim.ini.orthoshim-init-Ab12Cd.tmp",
     "basis 17 00000000000000000000000000000000", fate::kept},
    {"OwnNamingEmptyWithoutTheMark", ".orthoshim.ini.orthoshim-init-Ab12Cd.tmp", nullptr, fate::removed, ""},
    {"PrivateLinkWithoutTheMark", ".orthoshim.ini.orthoshim-init-link-Ab12Cd", nullptr, fate::kept},
    // The new file's mark proves no basis: a private name only ever holds one.
    {"PrivateLinkWithTheNewFileMark", ".orthoshim.ini.orthoshim-init-link-Ab12Cd", "temporary", fate::kept},
    {"PrivateLinkNamingTooLong", ".orthoshim.ini.orthoshim-init-link-Ab12Cde", nullptr, fate::stays},
    {"RecordShapedName", ".orthoshim.ini.orthoshim-init-lock", nullptr, fate::stays},
};

void PrintTo(const leftover_case& c, std::ostream* os) { *os << c.name; }

class Leftovers : public ::testing::TestWithParam<leftover_case> {
protected:
    void SetUp() override { ASSERT_TRUE(temp.made()); }

    program_result run() { return run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + temp.home}), temp.root); }

    temp_home temp;
};

TEST_P(Leftovers, OnlyTheWritersOwnMarkedFilesAreRemoved) {
    const leftover_case& c = GetParam();
    const std::string beside = temp.home + "/" + c.file_name;
    const std::string theirs = c.bytes != nullptr ? c.bytes : THEIRS;
    write_file(temp.file, START);
    write_file(beside, theirs);
    if (c.mark != nullptr) {
        ASSERT_EQ(setxattr(beside.c_str(), OWN_MARK, c.mark, std::strlen(c.mark), 0), 0) << std::strerror(errno);
    }

    const program_result result = run();
    std::set<std::string> names = directory_names(temp.home);
    names.erase("orthoshim.ini");
    switch (c.expected) {
    case fate::stays:
    case fate::removed:
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(read_file(temp.file), START + expected_managed_text());
        if (c.expected == fate::stays) {
            EXPECT_EQ(names, std::set<std::string>{c.file_name});
            EXPECT_EQ(read_file(beside), theirs);
        } else {
            EXPECT_EQ(names, std::set<std::string>{});
        }
        break;
    case fate::kept: {
        // Keeping it is no failure: the run still writes everything.
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(temp.file), START + expected_managed_text());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(is_kept_name(*names.begin())) << *names.begin();
        EXPECT_EQ(read_file(temp.home + "/" + *names.begin()), THEIRS);
        // The kept file is never taken for a leftover: the next run finishes and leaves it.
        const program_result next = run();
        EXPECT_EQ(next.exit_status, 1) << next.err;
        EXPECT_EQ(read_file(temp.file), START + expected_managed_text());
        EXPECT_EQ(read_file(temp.home + "/" + *names.begin()), THEIRS);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Beside, Leftovers, ::testing::ValuesIn(LEFTOVER_CASES),
                         [](const ::testing::TestParamInfo<leftover_case>& param) {
                             return std::string(param.param.name);
                         });

// rsync names its in-flight file "." + name + "." + six letters: a run while it copies leaves
// it be, and the restore succeeds. The copy is slowed so the run falls inside it.
TEST(Rsync, RestoringABackupDuringARunSucceeds) {
    REQUIRE_OR_SKIP(access("/usr/bin/rsync", X_OK) == 0, "needs rsync (tools/setup installs it)");
    temp_home temp;
    ASSERT_TRUE(temp.made());
    const std::string backup_dir = temp.root + "/backup";
    ASSERT_EQ(mkdir(backup_dir.c_str(), 0755), 0);
    std::string backup = "[Backup]\r\n";
    while (backup.size() < 256 * 1024) backup += "key" + std::to_string(backup.size()) + "=restored\r\n";
    write_file(backup_dir + "/orthoshim.ini", backup);
    write_file(temp.file, START);

    const pid_t rsync =
        spawn_program({"/usr/bin/rsync", "--bwlimit=128", backup_dir + "/orthoshim.ini", temp.file},
                      base_environment({}), temp.root, temp.root + "/rsync.out", temp.root + "/rsync.err");
    ASSERT_GT(rsync, 0);
    // Until rsync's in-flight file is there.
    bool in_flight = false;
    for (int i = 0; i < 1000 && !in_flight; ++i) {
        in_flight = directory_names(temp.home).size() > 1;
        if (!in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + temp.home}), temp.root);
    const bool still_copying = waitpid(rsync, nullptr, WNOHANG) == 0;
    int status = 0;
    ASSERT_EQ(waitpid(rsync, &status, 0), rsync);
    ASSERT_TRUE(in_flight) << "rsync never made its in-flight file";
    ASSERT_TRUE(still_copying) << "rsync finished before the run; the run did not fall inside the copy";
    EXPECT_EQ(result.exit_status, 1) << result.err;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(temp.root + "/rsync.err");
    EXPECT_EQ(read_file(temp.file), backup);
    EXPECT_EQ(directory_names(temp.home), std::set<std::string>{"orthoshim.ini"});
}

}  // namespace

// A name that held the file at an earlier call of the run and holds none now: some file systems'
// renames leave it empty for an instant (sshfs hides an open file under another name first, as
// libfuse does), so another program's look at the wrong moment finds nothing. The writer looks
// again within the run's wait and never starts a file from nothing then.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "../common/run_program.h"
#include "platform/posix/profile/writer.h"
#include "platform/services.h"
#include "support.h"

namespace {

constexpr const char* MINE = "[Mine]\r\nk=v\r\n[App]\r\nkey=old\r\n";

struct vanish_case {
    const char* name;
    const char* away;   // what another process does between the calls, in the file's directory
    bool written;       // what the second call returns
    const char* after;  // the file at the name afterwards ("" for none)
};

const vanish_case VANISH_CASES[] = {
    // Hidden for 100 ms and put back, as a rename over an open file on sshfs does.
    {"BackWithinTheWait", "mv orthoshim.ini .hidden; sleep 0.1; mv .hidden orthoshim.ini", true,
     "[Mine]\r\nk=v\r\n[App]\r\nkey=new\r\nmore=1\r\n"},
    // Moved away for good: the call fails rather than make a file of its own edit alone.
    {"GoneForGood", "mv orthoshim.ini .hidden", false, ""},
};

void PrintTo(const vanish_case& c, std::ostream* os) { *os << c.name; }

class VanishedName : public ::testing::TestWithParam<vanish_case> {};

TEST_P(VanishedName, IsNotAMissingFileWithinARun) {
    const vanish_case& c = GetParam();
    const std::string dir = make_temp_directory();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/orthoshim.ini";
    write_file(file, MINE);
    ASSERT_NE(WritePrivateProfileStringA("App", "key", "new", file.c_str()), 0);
    const pid_t other = spawn_program({"/bin/sh", "-c", c.away}, base_environment({}), dir);
    ASSERT_GT(other, 0);
    // The second call comes while the name is empty.
    for (int wait = 0; wait < 2000 && path_exists(file); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(path_exists(file)) << "the other process never moved the file";
    const bool written = WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0;
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(written, c.written);
    // Waited out within the run's wait, not taken for a missing file.
    if (!c.written) {
        EXPECT_STREQ(step_name(last_failed_step()), "vanished");
    }
    bool present = false;
    const std::string after = read_file(file, &present);
    EXPECT_EQ(present, c.after[0] != '\0');
    EXPECT_EQ(after, c.after);
    if (!c.written) {
        // What was moved away is as the first call left it.
        EXPECT_EQ(read_file(dir + "/.hidden"), "[Mine]\r\nk=v\r\n[App]\r\nkey=new\r\n");
        EXPECT_EQ(directory_names(dir), std::set<std::string>{".hidden"});
    } else {
        EXPECT_EQ(directory_names(dir), std::set<std::string>{"orthoshim.ini"});
    }
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, VanishedName, ::testing::ValuesIn(VANISH_CASES),
                         [](const ::testing::TestParamInfo<vanish_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

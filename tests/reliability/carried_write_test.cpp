// Another program's write that a call has read (it landed in the old file just as the call
// replaced it) is never dropped. An append is appended in place to the file the call put at the
// name, however often the other program appends again; any other write is carried over by a new
// edit, and when the file it was to be carried into keeps changing past the run's wait or can no
// longer be read, the bytes are kept under a recovery name and the call fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../common/run_program.h"
#include "platform/posix/profile/writer_hooks.h"
#include "platform/services.h"
#include "support.h"

namespace {

constexpr const char* START = "[App]\r\nkey=old\r\n";

enum class then {
    keep_appending,   // a late append at every exchange
    keep_writing,     // a late rewrite, then an append at the name before every check of its
                      // carry-over, through the run's wait
    read_only_file,   // a late rewrite, whose carry-over finds a read-only file renamed in: it
                      // cannot be read
};

struct carried_case {
    const char* name;
    then what;
};

void PrintTo(const carried_case& c, std::ostream* os) { *os << c.name; }

const carried_case CARRIED_CASES[] = {
    {"CarryOversSpent", then::keep_writing},
    {"ReReadFails", then::read_only_file},
};

// The other writer: it opens the file at the name before each exchange, as `>>` does, and writes
// to what it opened once the call has replaced it: an append, or a rewrite as `cp` makes; after a
// rewrite it appends at the name itself.
const carried_case* running = nullptr;
std::string running_file;
int opened = -1;
int writes = 0;

std::string late_line(int n) { return "[Late" + std::to_string(n) + "]\r\nx=" + std::to_string(n) + "\r\n"; }
constexpr const char* REWRITTEN = "[Copied]\r\nc=1\r\n";

int late_writer(writer_moment moment) {
    const bool rewrites = running->what != then::keep_appending;
    switch (moment) {
    case writer_moment::leasing: return EINVAL;  // no lease, so the file can be opened meanwhile
    case writer_moment::before_check:
        if (rewrites && writes >= 1) {
            if (running->what == then::keep_writing) {
                const std::string line = late_line(++writes);
                const int fd = open(running_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE();
                if (fd >= 0) close(fd);
                break;
            }
            // A `sed -i` of a read-only file: the name is a new file, with no write bit.
            const std::string next = running_file + ".sed";
            write_file(next, read_file(running_file) + "[Sed]\r\n");
            if (chmod(next.c_str(), 0444) != 0 || rename(next.c_str(), running_file.c_str()) != 0) ADD_FAILURE();
            ++writes;
            break;
        }
        if (opened >= 0) close(opened);
        opened = open(running_file.c_str(), O_WRONLY | (rewrites ? 0 : O_APPEND) | O_CLOEXEC);
        break;
    case writer_moment::directory_sync:
        if (opened >= 0) {
            const std::string line = rewrites ? std::string(REWRITTEN) : late_line(++writes);
            if (rewrites) ++writes;
            if (rewrites && ftruncate(opened, 0) != 0) ADD_FAILURE();
            if (write(opened, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE();
            close(opened);
            opened = -1;
        }
        break;
    default: break;
    }
    return 0;
}

// Runs the call with the other writer of c in a process of its own, so the run's waits start
// afresh; the bits of its exit status: the call wrote; a later call of the run wrote; how many
// late writes there were, up to 63.
int call_with(const carried_case& c, const std::string& file) {
    const pid_t child = fork();
    if (child == 0) {
        running = &c;
        running_file = file;
        set_writer_hook(late_writer);
        const bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
        set_writer_hook(nullptr);
        const bool later = WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0;
        _exit((written ? 1 : 0) | (later ? 2 : 0) | (std::min(writes, 63) << 2));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class CarriedWrite : public ::testing::TestWithParam<carried_case> {
protected:
    void SetUp() override {
        dir = make_temp_directory();
        ASSERT_FALSE(dir.empty());
        file = dir + "/orthoshim.ini";
        write_file(file, START);
    }
    void TearDown() override { remove_tree(dir); }

    std::string dir;
    std::string file;
};

// Before, every late append took one more carry-over, until they were spent and the append was
// kept beside the file instead of in it.
TEST_F(CarriedWrite, AppendIsAppendedInPlaceAndTheRunGoesOn) {
    const carried_case appending{"KeepAppending", then::keep_appending};
    const int result = call_with(appending, file);
    ASSERT_GE(result, 0);
    EXPECT_EQ(result & 1, 1) << "the call failed";
    EXPECT_EQ(result & 2, 2) << "a later call of the run failed";
    const int late = result >> 2;
    ASSERT_GE(late, 1);
    std::string expected = "[App]\r\nkey=new\r\n";
    for (int n = 1; n <= late; ++n) expected += late_line(n);
    // The later call's edit goes into the [App] section, before the late sections.
    expected.insert(std::string("[App]\r\nkey=new\r\n").size(), "more=1\r\n");
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(directory_names(dir), std::set<std::string>{"orthoshim.ini"});
}

TEST_P(CarriedWrite, IsKeptUnderARecoveryNameAndTheCallFails) {
    const carried_case& c = GetParam();
    const int result = call_with(c, file);
    ASSERT_GE(result, 0);
    EXPECT_EQ(result & 1, 0) << "the call succeeded";
    EXPECT_EQ(result & 2, 0) << "a later call of the run wrote";
    const int late = result >> 2;
    ASSERT_GE(late, 1);

    std::map<std::string, std::string> kept;
    for (const std::string& name : directory_names(dir)) {
        if (name != "orthoshim.ini") kept[name] = read_file(dir + "/" + name);
    }
    ASSERT_EQ(kept.size(), 1u) << "not one file beside the settings file";
    EXPECT_TRUE(is_kept_name(kept.begin()->first)) << kept.begin()->first;
    // The kept file is the other writer's work as it left it: its rewrite of the old file and
    // every append after it, in order.
    const std::string& held = kept.begin()->second;
    int appends = 0;
    for (auto at = held.find("[Late"); at != std::string::npos; at = held.find("[Late", at + 1)) ++appends;
    std::string theirs = REWRITTEN;
    for (int n = 2; n <= appends + 1; ++n) theirs += late_line(n);
    EXPECT_EQ(held, theirs);
    // Spent: the call carried over past its first tries, through the run's wait, before it gave
    // up; failed re-read: at once.
    EXPECT_TRUE(c.what == then::keep_writing ? appends > 8 : appends == 0) << appends;
}

INSTANTIATE_TEST_SUITE_P(Ways, CarriedWrite, ::testing::ValuesIn(CARRIED_CASES),
                         [](const ::testing::TestParamInfo<carried_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

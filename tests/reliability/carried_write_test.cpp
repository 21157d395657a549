// Another program's write that a call has read (it landed in the old file just as the call
// replaced it) is never dropped. An append is appended in place to the file the call put at the
// name, however often the other program appends again; any other write is carried over by a new
// edit, and when the file it was to be carried into keeps changing past the run's wait or can no
// longer be read, the bytes are kept under a recovery name and the call fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../common/run_program.h"
#include "platform/posix/profile/writer.h"
#include "platform/posix/profile/writer_hooks.h"
#include "platform/services.h"
#include "support.h"

namespace {

constexpr const char* START = "[App]\r\nkey=old\r\n";

enum class then {
    keep_appending,  // a late append at every exchange
    keep_writing,    // a late rewrite, then an append at the name before every check of its
                     // carry-over, through the run's wait
    read_only_file,  // a late rewrite, whose carry-over finds a read-only file renamed in: it
                     // cannot be read
};

struct carried_case {
    const char* name;
    then what;
    const char* failed_at;  // the step the call fails at
};

void PrintTo(const carried_case& c, std::ostream* os) { *os << c.name; }

const carried_case CARRIED_CASES[] = {
    {"CarryOversSpent", then::keep_writing, "attempts"},
    {"ReReadFails", then::read_only_file, "read"},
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

class CarriedWrite : public ::testing::TestWithParam<carried_case> {
protected:
    void SetUp() override {
        dir = make_temp_directory();
        ASSERT_FALSE(dir.empty());
        file = dir + "/orthoshim.ini";
        write_file(file, START);
        // A run of its own: its waits start afresh, and the stop a kept file brings lasts for it.
        reset_run();
        opened = -1;
        writes = 0;
    }
    void TearDown() override {
        if (opened >= 0) close(opened);
        reset_run();
        remove_tree(dir);
    }

    // The call with the other writer of c at its moments; true when it wrote.
    bool call_with(const carried_case& c) {
        running = &c;
        running_file = file;
        set_writer_hook(late_writer);
        const bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
        set_writer_hook(nullptr);
        return written;
    }

    std::string dir;
    std::string file;
};

// Before, every late append took one more carry-over, until they were spent and the append was
// kept beside the file instead of in it.
TEST_F(CarriedWrite, AppendIsAppendedInPlaceAndTheRunGoesOn) {
    const carried_case appending{"KeepAppending", then::keep_appending, "none"};
    EXPECT_TRUE(call_with(appending)) << step_name(last_failed_step());
    EXPECT_TRUE(WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0) << step_name(last_failed_step());
    ASSERT_GE(writes, 1);
    // The later call's edit goes into the [App] section, before the late sections.
    std::string expected = "[App]\r\nkey=new\r\nmore=1\r\n";
    for (int n = 1; n <= writes; ++n) expected += late_line(n);
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(directory_names(dir), std::set<std::string>{"orthoshim.ini"});
}

TEST_P(CarriedWrite, IsKeptUnderARecoveryNameAndTheCallFails) {
    const carried_case& c = GetParam();
    const bool written = call_with(c);
    const failed_step step = last_failed_step();
    // Once a call kept another writer's bytes, the run is stopped: a later call fails too.
    const bool later = WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0;
    EXPECT_FALSE(written) << "the call succeeded";
    EXPECT_STREQ(step_name(step), c.failed_at);
    EXPECT_FALSE(later) << "a later call of the run wrote";
    EXPECT_STREQ(step_name(last_failed_step()), "stopped");
    ASSERT_GE(writes, 1);

    std::map<std::string, std::string> kept;
    for (const std::string& name : directory_names(dir)) {
        if (name != "orthoshim.ini") kept[name] = read_file(dir + "/" + name);
    }
    ASSERT_EQ(kept.size(), 1u) << "not one file beside the settings file";
    EXPECT_TRUE(is_kept_name(kept.begin()->first)) << kept.begin()->first;
    // The kept file is the other writer's work as it left it: its rewrite of the old file and
    // every append after it, in order.
    std::string theirs = REWRITTEN;
    for (int n = 2; c.what == then::keep_writing && n <= writes; ++n) theirs += late_line(n);
    EXPECT_EQ(kept.begin()->second, theirs);
    // Spent: the call carried over past its first tries, through the run's wait, before it gave
    // up; failed re-read: at once.
    EXPECT_TRUE(c.what == then::keep_writing ? writes > 9 : writes == 2) << writes;
}

INSTANTIATE_TEST_SUITE_P(Ways, CarriedWrite, ::testing::ValuesIn(CARRIED_CASES),
                         [](const ::testing::TestParamInfo<carried_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

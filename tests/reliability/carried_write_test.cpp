// Another program's write that a call has read (it landed in the old file just as the call
// replaced it) is never dropped: when the call's carry-overs are spent, or the file it was to be
// carried into can no longer be read, the bytes are kept under a recovery name and the call fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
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
    keep_writing,    // every carry-over meets another late write, until the budget is spent
    read_only_file,  // the carry-over finds a read-only file renamed in: it cannot be read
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
// to what it opened once the call has replaced it.
const carried_case* running = nullptr;
std::string running_file;
int opened = -1;
int writes = 0;

std::string late_line(int n) { return "[Late" + std::to_string(n) + "]\r\nx=" + std::to_string(n) + "\r\n"; }

int late_writer(writer_moment moment) {
    switch (moment) {
    case writer_moment::leasing: return EINVAL;  // no lease, so the file can be opened meanwhile
    case writer_moment::before_check:
        if (running->what == then::read_only_file && writes == 1) {
            // A `sed -i` of a read-only file: the name is a new file, with no write bit.
            const std::string next = running_file + ".sed";
            write_file(next, read_file(running_file) + "[Sed]\r\n");
            if (chmod(next.c_str(), 0444) != 0 || rename(next.c_str(), running_file.c_str()) != 0) ADD_FAILURE();
            break;
        }
        if (opened >= 0) close(opened);
        opened = open(running_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        break;
    case writer_moment::directory_sync:
        if (opened >= 0) {
            const std::string line = late_line(++writes);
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
        // A run of its own: the stop a kept file brings lasts for the run.
        reset_run();
        opened = -1;
        writes = 0;
    }
    void TearDown() override {
        if (opened >= 0) close(opened);
        reset_run();
        remove_tree(dir);
    }

    std::string dir;
    std::string file;
};

TEST_P(CarriedWrite, IsKeptUnderARecoveryNameAndTheCallFails) {
    const carried_case& c = GetParam();
    running = &c;
    running_file = file;
    set_writer_hook(late_writer);
    const bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
    set_writer_hook(nullptr);
    const failed_step step = last_failed_step();
    // Once a call kept another writer's bytes, the run is stopped: a later call fails too.
    const bool later = WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0;
    EXPECT_FALSE(written) << "the call succeeded";
    EXPECT_STREQ(step_name(step), c.failed_at);
    EXPECT_FALSE(later) << "a later call of the run wrote";
    EXPECT_STREQ(step_name(last_failed_step()), "stopped");
    const int late = writes;
    ASSERT_GE(late, 1);

    std::map<std::string, std::string> kept;
    for (const std::string& name : directory_names(dir)) {
        if (name != "orthoshim.ini") kept[name] = read_file(dir + "/" + name);
    }
    ASSERT_EQ(kept.size(), 1u) << "not one file beside the settings file";
    EXPECT_TRUE(is_kept_name(kept.begin()->first)) << kept.begin()->first;
    // The kept file is the other writer's work as it left it: the old file and every late write.
    std::string theirs = START;
    for (int n = 1; n <= late; ++n) theirs += late_line(n);
    EXPECT_EQ(kept.begin()->second, theirs);
    // Spent: the call carried over more than once before it gave up; failed re-read: at once.
    EXPECT_EQ(late > 1, c.what == then::keep_writing) << late;
}

INSTANTIATE_TEST_SUITE_P(Ways, CarriedWrite, ::testing::ValuesIn(CARRIED_CASES),
                         [](const ::testing::TestParamInfo<carried_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

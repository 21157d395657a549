// What an exchange displaced and could not give back is never removed: when the swap-back fails,
// when a second editor renames between the exchange and the swap-back, and when the run is killed
// right after the exchange, the other writer's file is kept under a recovery name, the call fails,
// and a later run leaves it be.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "../common/run_program.h"
#include "platform/posix/profile/writer.h"
#include "platform/posix/profile/writer_hooks.h"
#include "platform/services.h"
#include "support.h"

namespace {

constexpr const char* START = "[App]\r\nkey=old\r\n[B]\r\nx=1\r\n";
constexpr const char* PLACED = "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n";  // the call's edit of START
constexpr const char* THEIRS = "[Theirs]\r\nk=1\r\n";
constexpr const char* SECOND = "[Second]\r\nk=2\r\n";
const std::string KEPT = "orthoshim.ini.kept-<time>";  // how texts() shows a recovery name

void append_in(const std::string& added);

// What the other writers do at one moment.
enum class act {
    none,
    rename_theirs,  // put the file at the name with THEIRS added in place by rename, as `sed -i` does
    rename_second,  // the same with SECOND: a second editor
    append_theirs,  // add THEIRS to the file at the name in place, as `>>` does
    fail,           // make the step fail with EIO
    no_lease,       // no lease here (EINVAL), so the file can be written in place meanwhile
    die,            // the run is killed here
};

struct step {
    writer_moment moment;
    int occurrence;  // the how-manieth time of that moment, from 1
    act what;
};

struct displaced_case {
    const char* name;
    step steps[3];
    const char* at_name;  // what the name holds after the call
    const char* kept;     // what the recovery name holds
};

constexpr writer_moment PLACING = writer_moment::placing;
constexpr writer_moment PLACED_MOMENT = writer_moment::placed;
constexpr writer_moment SWAPPING_BACK = writer_moment::swapping_back;

const std::string START_THEIRS = std::string(START) + THEIRS;
const std::string PLACED_SECOND = std::string(PLACED) + SECOND;

const displaced_case DISPLACED_CASES[] = {
    // The exchange displaces their file, and giving it back fails with EIO.
    {"SwapBackFails", {{PLACING, 1, act::rename_theirs}, {SWAPPING_BACK, 1, act::fail}}, PLACED, START_THEIRS.c_str()},
    // A second editor replaces the new file at the name before the swap-back looks.
    {"SecondEditorBetweenTheExchangeAndTheSwapBack",
     {{PLACING, 1, act::rename_theirs}, {PLACED_MOMENT, 1, act::rename_second}},
     PLACED_SECOND.c_str(),
     START_THEIRS.c_str()},
    // ... or between the swap-back's look and its exchange: their file is exchanged back out.
    {"SecondEditorDuringTheSwapBack",
     {{PLACING, 1, act::rename_theirs}, {SWAPPING_BACK, 1, act::rename_second}},
     PLACED_SECOND.c_str(),
     START_THEIRS.c_str()},
    // ... and the exchange that would give the second editor its place back fails.
    {"SecondEditorDuringTheSwapBackAndTheUndoFails",
     {{PLACING, 1, act::rename_theirs}, {SWAPPING_BACK, 2, act::fail}},
     nullptr,
     nullptr},
};

void PrintTo(const displaced_case& c, std::ostream* os) { *os << c.name; }

const displaced_case* running = nullptr;
std::string running_file;
int seen[8] = {};

void rename_in(const std::string& added) {
    const std::string next = running_file + ".sed";
    write_file(next, read_file(running_file) + added);
    if (rename(next.c_str(), running_file.c_str()) != 0) ADD_FAILURE() << "rename failed";
}

void append_in(const std::string& added) {
    FILE* out = fopen(running_file.c_str(), "ab");
    if (out == nullptr || fwrite(added.data(), 1, added.size(), out) != added.size() || fclose(out) != 0) {
        ADD_FAILURE() << "append failed";
    }
}

int other_writers(writer_moment moment) {
    const int count = ++seen[static_cast<int>(moment)];
    for (const step& s : running->steps) {
        if (s.moment != moment || s.occurrence != count) continue;
        switch (s.what) {
        case act::none: break;
        case act::rename_theirs: rename_in(THEIRS); break;
        case act::rename_second: rename_in(SECOND); break;
        case act::append_theirs: append_in(THEIRS); break;
        case act::fail: return EIO;
        case act::no_lease: return EINVAL;
        case act::die: raise(SIGKILL); break;
        }
    }
    // The undo row: its first swap-back exchange lets a second editor in.
    if (running->steps[1].occurrence == 2 && moment == SWAPPING_BACK && count == 1) rename_in(SECOND);
    return 0;
}

class DisplacedFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_directory();
        ASSERT_FALSE(dir.empty());
        file = dir + "/orthoshim.ini";
        write_file(file, START);
    }
    void TearDown() override {
        running = nullptr;
        remove_tree(dir);
    }

    // The call in a process of its own, as a run is, which the case may kill: what the exit status
    // tells (bit 0: the call wrote, bit 1: a second call did), or -1 when killed.
    int call_in_child(const displaced_case& c) {
        const pid_t child = fork();
        if (child == 0) {
            const bool written = call(c);
            _exit((written ? 1 : 0) | (WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0 ? 2 : 0));
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return -2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? -1 : -2;
    }

    // The one call, with the other writers at their moments.
    bool call(const displaced_case& c) {
        running = &c;
        running_file = file;
        for (int& n : seen) n = 0;
        set_writer_hook(other_writers);
        const bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
        set_writer_hook(nullptr);
        return written;
    }

    program_result run() { return run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + dir}), dir); }

    // Every text in the directory, by name; recovery names as KEPT.
    std::map<std::string, std::string> texts() const {
        std::map<std::string, std::string> found;
        for (const std::string& name : directory_names(dir)) {
            const std::string shown = is_kept_name(name) ? KEPT : name;
            EXPECT_EQ(found.count(shown), 0u) << "more than one " << shown;
            found[shown] = read_file(dir + "/" + name);
        }
        return found;
    }

    std::string dir;
    std::string file;
};

class DisplacedAtMoment : public DisplacedFile, public ::testing::WithParamInterface<displaced_case> {};

TEST_P(DisplacedAtMoment, IsKeptUnderARecoveryNameAndTheCallFails) {
    const displaced_case& c = GetParam();
    // The call fails, and a later call of the same run fails too: the run stops and warns.
    reset_run();
    const bool written = call(c);
    const failed_step failed_at = last_failed_step();
    const bool more = WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0;
    const failed_step later_step = last_failed_step();
    reset_run();  // the run's turn at dir ends, as with its process
    EXPECT_FALSE(written);
    EXPECT_STREQ(step_name(failed_at), "swap_back");
    EXPECT_FALSE(more);
    EXPECT_STREQ(step_name(later_step), "stopped");
    // Every other writer's version is still here: at the name or under the recovery name.
    std::map<std::string, std::string> after = texts();
    if (c.at_name != nullptr) {
        EXPECT_EQ(after, (std::map<std::string, std::string>{{"orthoshim.ini", c.at_name}, {KEPT, c.kept}}));
    } else {
        // The second editor's file was exchanged out of the name: it is the one kept.
        EXPECT_EQ(after, (std::map<std::string, std::string>{{"orthoshim.ini", START_THEIRS}, {KEPT, PLACED_SECOND}}));
    }
    // A later run finishes and leaves the kept file.
    const program_result next = run();
    EXPECT_EQ(next.exit_status, 1) << next.err;
    std::map<std::string, std::string> later = texts();
    EXPECT_EQ(later[KEPT], after[KEPT]);
    EXPECT_EQ(later.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Moments, DisplacedAtMoment, ::testing::ValuesIn(DISPLACED_CASES),
                         [](const ::testing::TestParamInfo<displaced_case>& param) {
                             return std::string(param.param.name);
                         });

// Killed right after an exchange that displaced their file: it stands under the temporary name,
// without the writer's mark. The next run keeps it under a recovery name and finishes: keeping it
// is no failure of that run.
TEST_F(DisplacedFile, KilledRightAfterTheExchangeTheNextRunKeepsIt) {
    const displaced_case killed{
        "Killed", {{PLACING, 1, act::rename_theirs}, {PLACED_MOMENT, 1, act::die}}, nullptr, nullptr};
    ASSERT_EQ(call_in_child(killed), -1) << "the run was not killed at the moment";
    std::set<std::string> names = directory_names(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_file(file), PLACED);

    const program_result next = run();
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(next.err, "");
    const std::map<std::string, std::string> kept = texts();
    EXPECT_EQ(kept,
              (std::map<std::string, std::string>{{"orthoshim.ini", run_states(PLACED).back()}, {KEPT, START_THEIRS}}));
    const program_result after = run();
    EXPECT_EQ(after.exit_status, 1) << after.err;
    EXPECT_EQ(texts()[KEPT], START_THEIRS);
}

// A run killed at a moment of its first call, and what the next complete run leaves: the stopped
// run's own files are gone, a file another program wrote to after the mark is kept, and the run
// finishes without a warning either way.
struct killed_case {
    const char* name;
    step steps[3];
    const char* kept;  // what a recovery name holds after the next run, or nullptr for none
};

void PrintTo(const killed_case& c, std::ostream* os) { *os << c.name; }

const killed_case KILLED_CASES[] = {
    // The basis is marked and not yet exchanged: the mark stays on the settings file.
    {"BetweenTheMarkAndTheExchange", {{PLACING, 1, act::die}, {PLACING, 9, act::none}}, nullptr},
    // The old version stands under the temporary name, marked with what it holds.
    {"RightAfterTheExchange", {{PLACED_MOMENT, 1, act::die}, {PLACING, 9, act::none}}, nullptr},
    // Another program appended to the file after the mark: its bytes are not what the mark says.
    {"AfterAnAppendBetweenTheMarkAndTheExchange",
     {{PLACING, 1, act::append_theirs}, {PLACED_MOMENT, 1, act::die}, {writer_moment::leasing, 1, act::no_lease}},
     START_THEIRS.c_str()},
};

class KilledRun : public DisplacedFile, public ::testing::WithParamInterface<killed_case> {};

TEST_P(KilledRun, TheNextRunLeavesOnlyWhatMayHoldAnotherProgramsWork) {
    const killed_case& c = GetParam();
    const displaced_case as_steps{c.name, {c.steps[0], c.steps[1], c.steps[2]}, nullptr, nullptr};
    ASSERT_EQ(call_in_child(as_steps), -1) << "the run was not killed at the moment";
    const std::string at_name = read_file(file);

    const program_result next = run();
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(next.err, "");
    std::map<std::string, std::string> expected{{"orthoshim.ini", run_states(at_name).back()}};
    if (c.kept != nullptr) expected[KEPT] = c.kept;
    EXPECT_EQ(texts(), expected);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledRun, ::testing::ValuesIn(KILLED_CASES),
                         [](const ::testing::TestParamInfo<killed_case>& param) {
                             return std::string(param.param.name);
                         });

// The mark a killed run left on the settings file goes with the next run's first call, even one
// that changes nothing, and never makes the file removable.
TEST_F(DisplacedFile, AMarkLeftOnTheSettingsFileIsRemovedAndTheFileStays) {
    const displaced_case killed{"Killed", {{PLACING, 1, act::die}, {PLACING, 9, act::none}}, nullptr, nullptr};
    ASSERT_EQ(call_in_child(killed), -1) << "the run was not killed at the moment";
    char mark[256];  // the basis mark, with the run that made it
    ASSERT_GT(getxattr(file.c_str(), "user.orthoshim-init", mark, sizeof mark), 0) << "no mark was left";

    // The next run, in this process.
    reset_run();
    const bool written = WritePrivateProfileStringA("App", "key", "old", file.c_str()) != 0;
    const failed_step step = last_failed_step();
    reset_run();
    ASSERT_TRUE(written) << step_name(step);
    EXPECT_EQ(getxattr(file.c_str(), "user.orthoshim-init", mark, sizeof mark), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(texts(), (std::map<std::string, std::string>{{"orthoshim.ini", START}}));
}

}  // namespace

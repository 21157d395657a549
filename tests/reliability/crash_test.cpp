// SIGKILL, and the termination signals a terminal, a logout or a service manager send, at random
// moments of runs over a file that holds megabytes of other sections: the file is always the old
// one or a state some prefix of the run's calls produces, and the next complete run leaves
// nothing of the stopped one beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "../common/expected_defaults.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int max_kills = 150;
constexpr auto time_budget = std::chrono::seconds(200);
const std::string TEMPORARY_STEM = ".orthoshim.ini.orthoshim-init-";  // then six random letters
const std::string TEMPORARY_SUFFIX = ".tmp";

// About 4 MB of sections nobody asks the program to touch.
std::string other_sections() {
    std::string text = "; hand-written notes\r\n\r\n";
    const std::string value(96, 'v');
    for (int s = 0; s < 2000; ++s) {
        text += "[Other" + std::to_string(s) + "]\r\n";
        for (int k = 0; k < 20; ++k) text += "key" + std::to_string(k) + " = " + value + "\r\n";
    }
    return text;
}

// The other sections first, then managed sections from an older run between more other text.
std::string starting_file(const std::string& others) {
    return others +
           "[NOCHECK]\r\n.txt=9\r\nstale=1\r\n[Between]\r\nkeep=me\r\n[SEARCH]\r\n26=stale\r\n[COMMON]\r\nx=y\r\n";
}

unsigned seed() {
    const char* fixed = std::getenv("ORTHOSHIM_CRASH_SEED");
    return fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
}

struct stop_case {
    const char* name;
    int signal;
    int max_stops;
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

// SIGKILL cannot be held: the marks prove what it leaves. The others are held over the window
// from the exchange to the cleanup, so they never leave it open.
const stop_case STOP_CASES[] = {
    {"Kill", SIGKILL, max_kills}, {"Interrupt", SIGINT, 24}, {"Terminate", SIGTERM, 24},
    {"HangUp", SIGHUP, 24},       {"Quit", SIGQUIT, 24},
};

class Crash : public ::testing::TestWithParam<stop_case> {
protected:
    void SetUp() override { ASSERT_TRUE(temp.made()); }

    std::vector<std::string> env() const { return base_environment({"HOME=" + home}); }

    temp_home temp;
    const std::string& root = temp.root;
    const std::string& home = temp.home;
    const std::string& file = temp.file;
};

TEST_P(Crash, StoppedAtAnyMomentLeavesAPrefixStateAndTheNextRunLeavesNothingOfIt) {
    const stop_case& c = GetParam();
    const std::string others = other_sections();
    const std::string start = starting_file(others);
    const std::vector<std::string> states = run_states(start);
    // Each state as the text after the other sections, which no call touches.
    std::vector<std::string> tails;
    for (const std::string& state : states) {
        ASSERT_EQ(state.compare(0, others.size(), others), 0);
        tails.push_back(state.substr(others.size()));
    }

    // One complete run tells how long a run takes here; kills spread over that and a little more.
    write_file(file, start);
    const auto begun = clock_type::now();
    const program_result complete = run_program({ORTHOSHIM_INIT}, env(), root);
    const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - begun);
    ASSERT_EQ(complete.exit_status, 1) << complete.err;
    ASSERT_EQ(read_file(file), states.back());

    const unsigned used_seed = seed();
    SCOPED_TRACE("ORTHOSHIM_CRASH_SEED=" + std::to_string(used_seed));
    std::mt19937 random(used_seed);
    std::uniform_int_distribution<long> delay_us(0, run_time.count() * 6 / 5);
    const auto deadline = clock_type::now() + time_budget;
    int kills = 0;
    int part_way = 0;     // kills that left a state between the first and the last
    int temporaries = 0;  // kills that left the temporary file
    for (int kill_number = 0; kill_number < c.max_stops && clock_type::now() < deadline; ++kill_number) {
        write_file(file, start);
        const long delay = delay_us(random);
        SCOPED_TRACE("kill " + std::to_string(kill_number) + " after " + std::to_string(delay) + " us");
        const pid_t child = spawn_program({ORTHOSHIM_INIT}, env(), root);
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Acted on, never ignored: stopped by it, or it came after the run finished.
        ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.signal) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 1))
            << status;

        bool exists = false;
        const std::string after = read_file(file, &exists);
        ASSERT_TRUE(exists);
        ASSERT_EQ(after.compare(0, others.size(), others), 0) << "other sections damaged";
        ASSERT_EQ(unmanaged_lines(after), unmanaged_lines(start));
        const std::string tail = after.substr(std::min(after.size(), others.size()));
        const auto state = std::find(tails.begin(), tails.end(), tail);
        ASSERT_NE(state, tails.end()) << "not a state of any prefix of the calls:\n" << tail;
        ++kills;
        part_way += state != tails.begin() && state + 1 != tails.end() ? 1 : 0;
        std::set<std::string> names = directory_names(home);
        names.erase("orthoshim.ini");
        ASSERT_LE(names.size(), 1u);
        if (!names.empty()) {
            ASSERT_EQ(names.begin()->compare(0, TEMPORARY_STEM.size(), TEMPORARY_STEM), 0) << *names.begin();
            ASSERT_EQ(names.begin()->size(), TEMPORARY_STEM.size() + 6 + TEMPORARY_SUFFIX.size()) << *names.begin();
            ++temporaries;
        }

        // Whatever the stopped run left (its new file, or the old version it displaced, marked
        // with what it holds), the next run removes: nobody else wrote to it.
        const program_result next = run_program({ORTHOSHIM_INIT}, env(), root);
        names = directory_names(home);
        names.erase("orthoshim.ini");
        ASSERT_EQ(next.exit_status, 1) << next.err;
        ASSERT_EQ(next.err, "");
        ASSERT_EQ(read_file(file), states.back());
        ASSERT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
    }
    // What the kills hit, for the record: the moments are random.
    RecordProperty("run_time_us", static_cast<int>(run_time.count()));
    RecordProperty("kills", kills);
    RecordProperty("kills_part_way", part_way);
    RecordProperty("kills_leaving_the_temporary_file", temporaries);
}

INSTANTIATE_TEST_SUITE_P(Signals, Crash, ::testing::ValuesIn(STOP_CASES),
                         [](const ::testing::TestParamInfo<stop_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

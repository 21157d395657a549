// The termination signals held over the exchange's window: one that comes within a hold, to any
// thread, is acted on as the hold ends, and the process ends by it; one the process ignores or
// handles itself keeps that; outside a hold one ends the process at once, as before any hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/posix/profile/run.h"
#include "platform/posix/profile/signals_held.h"

namespace {

// What the child says on the pipe, by write(2), which a handler may call.
int says = -1;
void say(const char* what) {
    if (write(says, what, std::strlen(what)) < 0) _exit(3);
}

void handle_own(int) { say("handled "); }

enum class before_hold { default_action, ignored, own_handler };

struct hold_case {
    const char* name;
    before_hold setup;
    bool from_another_thread;  // the signal sent to another thread of the process while one holds
    bool first_hold_before;    // a hold made and ended before, so the signal comes outside a hold
    const char* said;          // what the child said before it ended
    int ended_by;              // the signal that ended it, 0: it exited
};

void PrintTo(const hold_case& c, std::ostream* os) { *os << c.name; }

const hold_case HOLD_CASES[] = {
    {"DefaultActionWaitsForTheHoldsEnd", before_hold::default_action, false, false, "held ", SIGTERM},
    {"SentToAnotherThreadStillWaits", before_hold::default_action, true, false, "held ", SIGTERM},
    {"OutsideAHoldEndsTheProcessAtOnce", before_hold::default_action, false, true, "", SIGTERM},
    {"IgnoredStaysIgnored", before_hold::ignored, false, false, "held after ", 0},
    {"OwnHandlerRunsAfterTheHold", before_hold::own_handler, false, false, "held handled after ", 0},
};

class SignalsHeld : public ::testing::TestWithParam<hold_case> {};

[[noreturn]] void child(const hold_case& c) {
    if (c.setup == before_hold::ignored) signal(SIGTERM, SIG_IGN);
    if (c.setup == before_hold::own_handler) signal(SIGTERM, handle_own);
    // A run of its own: how the signals are held is asked at a run's first hold.
    run_state r;
    if (c.first_hold_before) {
        { const signals_held first(r); }
        raise(SIGTERM);
        say("after ");
        _exit(0);
    }
    // Made before the hold, so it has the signal mask of before.
    std::thread other;
    if (c.from_another_thread) other = std::thread([] { pause(); });
    {
        const signals_held held(r);
        if (c.from_another_thread) {
            pthread_kill(other.native_handle(), SIGTERM);
            usleep(50 * 1000);
        } else {
            raise(SIGTERM);
        }
        say("held ");
    }
    if (other.joinable()) other.detach();
    say("after ");
    _exit(0);
}

TEST_P(SignalsHeld, ActedOnAsTheHoldEnds) {
    const hold_case& c = GetParam();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0) << std::strerror(errno);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        close(pipe_ends[0]);
        says = pipe_ends[1];
        child(c);
    }
    close(pipe_ends[1]);
    std::string said;
    char buffer[64];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(said, c.said);
    if (c.ended_by != 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.ended_by);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Termination, SignalsHeld, ::testing::ValuesIn(HOLD_CASES),
                         [](const ::testing::TestParamInfo<hold_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

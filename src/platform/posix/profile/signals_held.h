// Holds the termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) for as long as the object
// lives, over the few system calls a run must not be stopped in the middle of; one that came
// meanwhile is acted on as the object goes. SIGKILL cannot be held: the marks are for that.
#pragma once

#include <signal.h>

#include <tuple>

class signals_held {
public:
    signals_held() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
        holding_ = sigprocmask(SIG_BLOCK, &held, &before_) == 0;
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    ~signals_held() {
        if (holding_) std::ignore = sigprocmask(SIG_SETMASK, &before_, nullptr);
    }

private:
    sigset_t before_{};
    bool holding_ = false;
};

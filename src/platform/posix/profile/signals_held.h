// Holds the termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) for as long as the object
// lives, over the few system calls a run must not be stopped in the middle of; one that came
// meanwhile is acted on as the object goes. SIGKILL cannot be held: the marks are for that.
//
// A hold costs no system call: a run's first one gives each of the four that still has its default
// action a handler which, within a hold, notes the signal for the hold's end, and outside one puts
// the default action back and raises the signal again, so the process ends by it as it would have.
// It holds for every thread of the process. A signal the process ignores stays ignored; where it
// has a handler of its own for one of them, each hold of the run blocks the four in this thread
// instead. A handler the process sets during a run replaces the hold's. Holds do not nest.
#pragma once

#include <signal.h>

struct run_state;

class signals_held {
public:
    explicit signals_held(run_state& r);
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    ~signals_held();

private:
    sigset_t before_{};
    bool handled_ = false;  // held by the handler, else blocked where blocking_
    bool blocking_ = false;
};

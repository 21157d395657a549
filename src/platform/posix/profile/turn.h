// The run's turn at a directory: an exclusive lock on it, taken by the first write of the run
// and kept to the end of the process, so parallel runs do not interleave their calls. Every
// compare-and-swap checks the file itself, so the turn orders runs but guards nothing: a lock
// anyone who can read the directory may take can slow a run, never stop it.
//
// And the run's budgets of waiting, of which the turn's is one: a run that waits for others
// waits a few seconds in all, however many calls it makes.
#pragma once

#include <chrono>

enum class turn {
    taken,    // this call took the turn: the first at this directory
    held,     // an earlier call of the run took it
    without,  // not held: waited out, locks not supported here, or an error
};

// Takes the run's turn at dir, waiting at most 10 s in all the run, however many calls it
// makes. A turn held at another directory is given up first.
turn take_turn(int dir);

// A budget of waiting for the whole run, started by its first pause. A plain value, so a budget
// kept for the run needs nothing run before main.
struct wait_budget {
    std::chrono::steady_clock::duration total;
    bool started = false;
    std::chrono::steady_clock::time_point deadline{};
};

// The first pause of a wait.
constexpr std::chrono::steady_clock::duration first_pause = std::chrono::milliseconds(1);

// Sleeps pause, or what is left of budget when less, and doubles pause up to 50 ms; false,
// without sleeping, once the budget is spent.
bool pause_within(wait_budget& budget, std::chrono::steady_clock::duration& pause);

#include "platform/posix/profile/run.h"

#include <algorithm>
#include <thread>

namespace {

constexpr std::chrono::steady_clock::duration max_pause = std::chrono::milliseconds(50);

// A plain pointer, constant-initialized: the run is made by its first call and never destroyed.
run_state* current = nullptr;

}  // namespace

run_state& the_run() {
    if (current == nullptr) current = new run_state;
    return *current;
}

void reset_run() {
    // The turn's lock goes with its descriptor.
    the_run() = run_state{};
}

void note_out_of_memory() {
    if (current != nullptr) current->failure = failed_step::memory;
}

failed_step last_failed_step() { return current != nullptr ? current->failure : failed_step::none; }

bool run_has_written() { return current != nullptr && current->wrote; }

const char* step_name(failed_step step) {
    switch (step) {
    case failed_step::none: return "none";
    case failed_step::locate: return "locate";
    case failed_step::other_directory: return "other_directory";
    case failed_step::stopped: return "stopped";
    case failed_step::read: return "read";
    case failed_step::busy: return "busy";
    case failed_step::vanished: return "vanished";
    case failed_step::edit: return "edit";
    case failed_step::attempts: return "attempts";
    case failed_step::create: return "create";
    case failed_step::fill: return "fill";
    case failed_step::check: return "check";
    case failed_step::exchange: return "exchange";
    case failed_step::swap_back: return "swap_back";
    case failed_step::sync: return "sync";
    case failed_step::late_read: return "late_read";
    case failed_step::join: return "join";
    case failed_step::append: return "append";
    case failed_step::memory: return "memory";
    }
    return "?";
}

bool pause_within(wait_budget& budget, std::chrono::steady_clock::duration& pause) {
    using clock_type = std::chrono::steady_clock;
    if (!budget.started) {
        budget.deadline = clock_type::now() + budget.total;
        budget.started = true;
    }
    const clock_type::duration left = budget.deadline - clock_type::now();
    if (left <= clock_type::duration::zero()) return false;
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, max_pause);
    return true;
}

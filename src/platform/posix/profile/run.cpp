#include "platform/posix/profile/run.h"

#include <algorithm>
#include <thread>

namespace {

constexpr std::chrono::steady_clock::duration max_pause = std::chrono::milliseconds(50);

}  // namespace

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

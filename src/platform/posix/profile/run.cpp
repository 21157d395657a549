#include "platform/posix/profile/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/posix/profile/renames.h"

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

bool remove_once_closed(run_state& r, int dir, const std::string& name, const struct stat* seen) {
    return once_closed(
        r, [&] { return seen != nullptr ? remove_if_same(dir, name, *seen) : unlinkat(dir, name.c_str(), 0) == 0; });
}

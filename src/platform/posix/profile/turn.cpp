#include "platform/posix/profile/turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/posix/profile/same_file.h"
#include "platform/posix/unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr clock_type::duration max_pause = std::chrono::milliseconds(50);

// The one turn of the run. Plain values, so nothing runs before main or after it: the lock lasts
// as long as the process.
struct run_turn {
    int fd = -1;
    struct stat directory {};
    wait_budget waits{std::chrono::seconds(10)};
};

run_turn the_turn;

}  // namespace

bool pause_within(wait_budget& budget, clock_type::duration& pause) {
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

turn take_turn(int dir) {
    struct stat status {};
    if (fstat(dir, &status) != 0) return turn::without;
    if (the_turn.fd >= 0) {
        if (same_file(status, the_turn.directory)) return turn::held;
        unique_fd given_up(the_turn.fd);
        the_turn.fd = -1;
    }
    unique_fd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return turn::without;
    clock_type::duration pause = first_pause;
    for (;;) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            the_turn.fd = fd.release();
            the_turn.directory = status;
            return turn::taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return turn::without;
        if (!pause_within(the_turn.waits, pause)) return turn::without;
    }
}

#include "platform/posix/profile/turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/posix/profile/same_file.h"
#include "platform/posix/unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr clock_type::duration turn_wait = std::chrono::seconds(10);
constexpr clock_type::duration first_pause = std::chrono::milliseconds(1);
constexpr clock_type::duration max_pause = std::chrono::milliseconds(50);

// The one turn of the run. Plain values, so nothing runs before main or after it: the lock lasts
// as long as the process.
struct run_turn {
    int fd = -1;
    struct stat directory {};
    bool waiting_started = false;
    clock_type::time_point deadline{};
};

run_turn the_turn;

}  // namespace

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
    if (!the_turn.waiting_started) {
        the_turn.deadline = clock_type::now() + turn_wait;
        the_turn.waiting_started = true;
    }
    clock_type::duration pause = first_pause;
    for (;;) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            the_turn.fd = fd.release();
            the_turn.directory = status;
            return turn::taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return turn::without;
        const clock_type::duration left = the_turn.deadline - clock_type::now();
        if (left <= clock_type::duration::zero()) return turn::without;
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min(pause * 2, max_pause);
    }
}

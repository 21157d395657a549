#include "platform/posix/profile/turn.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/posix/profile/run.h"
#include "platform/posix/unique_fd.h"

turn take_turn(int dir) {
    run_state& run = the_run();
    if (run.turn) return turn::held;
    unique_fd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return turn::without;
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            run.turn = std::move(fd);
            return turn::taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return turn::without;
        if (!pause_within(run.turn_wait, pause)) return turn::without;
    }
}

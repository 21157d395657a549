#include "platform/posix/profile/turn.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/posix/profile/run.h"
#include "platform/posix/unique_fd.h"

bool take_turn(run_state& r, int dir) {
    if (r.turn) return false;
    unique_fd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            r.turn = std::move(fd);
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (!pause_within(r.turn_wait, pause)) return false;
    }
}

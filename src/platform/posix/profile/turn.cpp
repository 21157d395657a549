#include "platform/posix/profile/turn.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/write_all.h"

namespace {

// A turn file's line: "turn <the run that holds it>\n". A file read before its maker wrote the
// line holds none yet.
constexpr char turn_word[] = "turn ";
std::string turn_line(const std::string& identity) { return turn_word + identity + "\n"; }

// The line of the turn file at turn in dir, and its status; false when it cannot be read.
bool read_turn(int dir, const std::string& turn, std::string& line, struct stat& status) {
    const unique_fd fd = open_to_read(dir, turn.c_str());
    return fd && fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size < 256 &&
           read_whole(fd.get(), line);
}

// True when the turn file that held line and had status was left by a run that is gone: the run
// its line names, or, for a file that names none, one older than any run lasts.
bool left_by_gone_run(const std::string& line, const struct stat& status) {
    const std::size_t word = sizeof turn_word - 1;
    const bool whole = line.size() > word && line.compare(0, word, turn_word) == 0 && line.back() == '\n';
    return named_run_gone(whole ? line.substr(word, line.size() - word - 1) : "", status);
}

}  // namespace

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

shared_turn::shared_turn(run_state& r, int dir, const std::string& name) {
    if (r.fs.one_machine) return;
    const std::string turn = turn_name(name);
    const std::string mine = turn_line(r.identity);
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        unique_fd fd(openat(dir, turn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
        if (fd) {
            const bool written = write_all(fd.get(), mine.data(), mine.size());
            // Closed before it is ever removed: SMB refuses to remove an open file.
            fd.reset();
            if (!written) {
                std::ignore = unlinkat(dir, turn.c_str(), 0);
                return;
            }
            dir_ = dir;
            name_ = turn;
            return;
        }
        if (errno != EEXIST) return;
        std::string line;
        struct stat status {};
        if (read_turn(dir, turn, line, status) && left_by_gone_run(line, status)) {
            // Only while it still holds what was read: another run may have taken the turn since.
            std::string now;
            struct stat again {};
            if (read_turn(dir, turn, now, again) && now == line) {
                std::ignore = unlinkat(dir, turn.c_str(), 0);
                continue;
            }
        }
        if (!pause_within(r.turn_wait, pause)) return;
    }
}

shared_turn::~shared_turn() {
    if (!name_.empty()) std::ignore = unlinkat(dir_, name_.c_str(), 0);
}

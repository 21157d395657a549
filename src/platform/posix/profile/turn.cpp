#include "platform/posix/profile/turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/listing.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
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

// How long a turn file may hold no whole line before it is taken for a killed run's: its maker
// writes the line the moment it has made the file.
constexpr std::chrono::steady_clock::duration unnamed_for = std::chrono::seconds(1);

// A turn file seen holding no whole line: what it held, its status, and since when.
struct unnamed_turn {
    bool seen = false;
    std::string line;
    struct stat status {};
    std::chrono::steady_clock::time_point since;
};

// True when line is a whole turn line, naming its run.
bool names_its_run(const std::string& line) {
    const std::size_t word = sizeof turn_word - 1;
    return line.size() > word && line.compare(0, word, turn_word) == 0 && line.back() == '\n';
}

// True when line is the start of a turn line a run was stopped in writing: nothing, part of the
// word, or the word and part of a run's identity. Anything else is not the program's, and stays.
bool is_line_cut_short(const std::string& line) {
    const std::size_t word = sizeof turn_word - 1;
    if (line.size() <= word) return line.compare(0, line.size(), turn_word, line.size()) == 0;
    return line.compare(0, word, turn_word) == 0 &&
           line.find_first_not_of("0123456789abcdef-:", word) == std::string::npos;
}

// True when the turn file that held line and had status was left by a run that is gone: the run
// its line names; for one holding a line cut short, once it has stayed as it is for unnamed_for
// (unnamed tracks it from look to look); never for one holding anything else.
bool left_by_gone_run(const std::string& line, const struct stat& status, unnamed_turn& unnamed) {
    if (names_its_run(line)) {
        const std::size_t word = sizeof turn_word - 1;
        return named_run_gone(line.substr(word, line.size() - word - 1), status);
    }
    if (!is_line_cut_short(line)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!unnamed.seen || unnamed.line != line || !same_file(unnamed.status, status) ||
        unnamed.status.st_mtim.tv_sec != status.st_mtim.tv_sec ||
        unnamed.status.st_mtim.tv_nsec != status.st_mtim.tv_nsec) {
        unnamed = {true, line, status, now};
        return false;
    }
    return now - unnamed.since >= unnamed_for;
}

// Takes away the turn file at turn in dir, which held line and was left by a gone run: moved to a
// name of its own first, so that of runs that found the same one gone only one takes it, and one
// that moved a live run's turn made meanwhile puts it straight back.
void remove_gone_turn(run_state& r, int dir, const std::string& turn, const std::string& line) {
    const std::string aside = turn + "-" + random_letters();
    if (renameat(dir, turn.c_str(), dir, aside.c_str()) != 0) return;
    std::string moved;
    struct stat status {};
    const bool read = read_turn(dir, aside, moved, status);
    if (!(read && moved == line) && rename_without_replacing(r.fs, dir, aside, turn).is == outcome::done) return;
    // The gone run's, or, where it could not go back, a turn another run made meanwhile: either
    // way its name is this call's, and no run's turn.
    // By its name, which no other run takes (rclone numbers a name, not a file, so its number
    // tells nothing after a rename).
    std::ignore = remove_once_closed(r, dir, aside, nullptr);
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
    unnamed_turn unnamed;
    const auto hold = [&] {
        run_ = &r;
        dir_ = dir;
        name_ = turn;
        line_ = mine;
    };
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
            hold();
            return;
        }
        if (errno != EEXIST) return;
        std::string line;
        struct stat status {};
        const bool read = read_turn(dir, turn, line, status);
        // This run's own, left by an earlier call whose removal failed: this call holds it.
        if (read && line == mine) {
            hold();
            return;
        }
        if (read && left_by_gone_run(line, status, unnamed)) {
            remove_gone_turn(r, dir, turn, line);
            continue;
        }
        if (!pause_within(r.turn_wait, pause)) return;
    }
}

shared_turn::~shared_turn() {
    // Only while it is still this call's: a run that took it for a gone one's may have made its own.
    std::string line;
    struct stat status {};
    if (!name_.empty() && read_turn(dir_, name_, line, status) && line == line_) {
        std::ignore = remove_once_closed(*run_, dir_, name_, nullptr);
    }
}

void clear_turns_set_aside(run_state& r, int dir, const std::string& name) {
    if (r.fs.one_machine) return;
    const std::string stem = turn_name(name) + "-";
    for (const std::string& entry : names_in(dir, [&](const char* entry) { return is_random_name(entry, stem, ""); })) {
        std::string line;
        struct stat status {};
        unnamed_turn unnamed;
        // Only a gone run's turn is ever set aside; one that names a live run was moved by a run
        // that could not put it back, and stays to the end of its run. A file that is no turn
        // line at all is not the program's, and stays.
        if (read_turn(dir, entry, line, status) &&
            (is_line_cut_short(line) || (names_its_run(line) && left_by_gone_run(line, status, unnamed)))) {
            std::ignore = remove_once_closed(r, dir, entry, nullptr);
        }
    }
}

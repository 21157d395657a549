// WritePrivateProfileStringA: read the file, edit its text, and compare-and-swap the edit in;
// again from the new content while other writers change the file in between.
//
// The words are writer.h's. The entry holds the run (run.h), the one the process has, and passes
// it down; it records a failed call's step once, from the call's attempt. A call first finds the
// file's directory (locate.h; a later call looks that the path still leads to the one the run's
// turn holds) and fails when it is not the directory the run's first call found;
// a new directory gets its profile (file_system.h). The states of one attempt, what each does,
// and where it goes; a failure's step in parentheses:
//
//   reread      read the file at the name, leased, once no    failed (read, busy): failed;
//               one has it open for writing: the basis        changed: reread*; no file where
//                                                             an earlier call of the run had
//                                                             one: again, within the run's
//                                                             wait, then failed (vanished)
//               edit the basis's text                         failed (edit); no change: done
//               compare_and_swap the edit in for the basis    done: done; changed: reread*;
//                                                             written_since: late_write;
//                                                             failed: failed
//   late_write  the replaced file only appended to, and the   appended: done; failed (append):
//               placed file with the same bytes appended      failed; else carry_over+
//               still the edit: append them to it in place
//   carry_over  edit what the replaced file holds             failed (edit); no change: done
//               compare_and_swap the edit in for the file     done: done;
//               just placed                                   written_since: late_write, else
//                                                             carry_over+ as after changed;
//                                                             failed: failed; changed: look again:
//                                                             only appended to, carry_over+ with
//                                                             the appended bytes; else failed
//                                                             (join)
//   done        the call returns 1
//   failed      the call returns 0; compare_and_swap.h says what the file then holds. Another
//               writer's bytes the call holds and has not placed (from written_since on) are
//               never dropped: they are kept (keep_bytes), and the run stops.
//
//   * spends one of max_attempts rereads; + one of max_attempts carry-overs, and then pauses
//     within the run's wait, since each carry-over is for bytes a writer has just added. With
//     either spent the call fails (attempts) rather than overwrite another writer's work.
#include <sys/stat.h>

#include <new>
#include <optional>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/posix/profile/carry.h"
#include "platform/posix/profile/compare_and_swap.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/leftovers.h"
#include "platform/posix/profile/locate.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/profile_text.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/turn.h"
#include "platform/posix/profile/writer.h"

namespace {

constexpr int max_attempts = 8;

enum class state { reread, carry_over, done, failed };

// One call, from its first read to its outcome.
struct attempt {
    run_state& r;
    int dir;
    const std::string& name;
    LPCSTR section;
    LPCSTR key;
    LPCSTR value;
    const struct stat* seen;  // the name's status as the call found it, for its first read; then none
    basis b;                  // what the file at name is taken to be
    std::string carried;      // what a replaced file holds, when the edit is redone from it
    std::string edited;
    int rereads = 0;
    int carries = 0;
    std::chrono::steady_clock::duration carry_pause = first_pause;
    bool holding = false;  // carried holds another writer's bytes that are in no file at name
    std::size_t left = 0;  // once done: the size of what the call left at name
    failed_step failure = failed_step::none;
};

state failing(attempt& a, failed_step step) {
    a.failure = step;
    return state::failed;
}

// Spends one of the budget's tries on going to next, or fails once none is left.
state spend(attempt& a, int& budget, state next) {
    return ++budget < max_attempts ? next : failing(a, failed_step::attempts);
}

// One more carry-over, for bytes a writer has just added: the first max_attempts at once, then
// while the run's wait for such writers lasts.
state carry_again(attempt& a) {
    if (++a.carries < max_attempts) return state::carry_over;
    return pause_within(a.r.carry_wait, a.carry_pause) ? state::carry_over : failing(a, failed_step::attempts);
}

// The edit of source into a.edited; false when it cannot be made.
bool edit(attempt& a, const std::string& source) {
    if (apply_profile_call(source, a.section, a.key, a.value, a.edited)) return true;
    a.failure = failed_step::edit;
    return false;
}

// The edit changes nothing: the file already holds it. A missing file always changes: even a
// deletion leaves an empty file there, as on Windows.
bool no_change(const attempt& a) { return a.b.exists && a.edited == a.b.text; }

// The call is done, and what it left at name has size bytes.
state done_leaving(attempt& a, std::size_t size) {
    a.left = size;
    return state::done;
}

// True when text, as read, may end part-way through another writer's write: the kernel shows a
// reader a write that crosses a page boundary a page at a time, so a read that ends at one (4096,
// the smallest page, divides every larger one) may have the rest of a write still to come. Bytes
// that follow it are then the rest of a write, not bytes to append after what others have added.
bool may_end_in_a_write(const std::string& text) {
    constexpr std::size_t smallest_page = 4096;
    return !text.empty() && text.size() % smallest_page == 0;
}

// After written_since: a.carried holds what the replaced file holds now, a.edited what it held,
// a.b the file just placed. Where the replaced file was only appended to, and the placed file
// with those bytes appended still is the call's edit, they are appended to the file at the name
// in place, where their writer meant them: no further replacement for that writer to outrun.
// Else (or name no longer the placed file, or what it held may have ended part-way through a
// write) the carried edit is redone: carry_over.
state late_write(attempt& a) {
    if (a.carried.size() > a.edited.size() && a.carried.compare(0, a.edited.size(), a.edited) == 0 &&
        !may_end_in_a_write(a.edited)) {
        const std::string added = a.carried.substr(a.edited.size());
        const std::string joined = a.b.text + added;
        std::string edit_of_joined;
        if (apply_profile_call(joined, a.section, a.key, a.value, edit_of_joined) && edit_of_joined == joined) {
            const outcome appended = append_to_basis(a.dir, a.name, a.b, added);
            // Done, or failed part-way: bytes reached the name.
            if (appended.is != outcome::changed) a.r.wrote = true;
            if (appended.is == outcome::done) {
                a.holding = false;
                a.edited = a.b.text;
                return done_leaving(a, a.b.text.size());
            }
            if (appended.is == outcome::failed) return failing(a, appended.step);
        }
    }
    return carry_again(a);
}

// True when the basis is a file read empty, or shorter than the run last saw it: a writer may be
// at work on it, one a lease does not see (on another machine), which empties the file first.
bool may_be_filling(const attempt& a) {
    return a.b.exists && (a.r.had_file ? a.b.text.size() < a.r.left_size : a.b.text.empty());
}

// Waits, within the run's wait for writers, until the file at the name has stayed as it is for
// settle_time (the same file, size and time of change), or no longer has a file; false once the
// wait is spent. The caller reads it again either way.
bool settle(attempt& a) {
    using clock_type = std::chrono::steady_clock;
    struct stat seen = a.b.status;
    clock_type::time_point since = clock_type::now();
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        if (!pause_within(a.r.writers_wait, pause)) return false;
        struct stat now {};
        if (fstatat(a.dir, a.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return true;
        if (!same_file(now, seen) || now.st_size != seen.st_size || now.st_mtim.tv_sec != seen.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
            seen = now;
            since = clock_type::now();
        } else if (clock_type::now() - since >= settle_time) {
            return true;
        }
    }
}

state reread(attempt& a) {
    std::chrono::steady_clock::duration pause = first_pause;
    std::optional<std::string> settled_text;  // the bytes of a file read empty or cut short, once it settled
    for (;;) {
        const outcome read = read_basis(a.r, a.dir, a.name, a.b, a.seen);
        a.seen = nullptr;
        if (read.is == outcome::failed) return failing(a, read.step);
        if (read.is == outcome::changed) return spend(a, a.rereads, state::reread);
        // A file emptied or cut short is taken for what it holds only once it settles; one that
        // changed meanwhile is read again, and one still changing through the wait fails the call.
        // Its status may be a cached one that does not change (sshfs's of another machine's
        // write), so once it has stayed the same the bytes are read again, and taken only when
        // they are still those of the read before.
        if (may_be_filling(a) && (!settled_text || *settled_text != a.b.text)) {
            if (!settle(a)) return failing(a, failed_step::busy);
            settled_text = a.b.text;
            continue;
        }
        // No file where an earlier call of the run had one: looked at again within the run's
        // wait, then the call fails; never a file started from nothing.
        if (a.b.exists || !a.r.had_file) break;
        // One of the run's calls may have left it under its private name (a put-back that failed).
        if (put_back_private_name(a.r, a.dir, a.name)) continue;
        if (!pause_within(a.r.vanished, pause)) return failing(a, failed_step::vanished);
    }
    // A file that settled empty where the run saw bytes: a writer emptied it and wrote nothing
    // (rclone's WebDAV mount leaves a copy that failed at 0 bytes). The edit is made from the last
    // state the run saw, or the user's sections would be lost with the copy.
    const bool emptied = a.b.exists && a.b.text.empty() && a.r.left_known && !a.r.left_text.empty();
    // The state the run saw: a later read of it emptied or cut short is a writer at work. A file
    // carried to the call is the state the run left, kept already.
    if (a.b.exists && !emptied) {
        a.r.had_file = true;
        a.r.left_size = a.b.text.size();
        if (!a.b.carried) {
            a.r.left_text = a.b.text;
            a.r.left_known = true;
        }
    }
    if (!edit(a, emptied ? a.r.left_text : a.b.text)) return state::failed;
    if (no_change(a)) {
        // A carried basis was taken without asking its lease (carry.h): broken, the file is read.
        if (a.b.carried && !a.b.lease.proves_unchanged()) return state::reread;
        return done_leaving(a, a.b.text.size());
    }
    // What a writer only appended before the check joins the edit; a carry-over's own check
    // carries it again instead (carry_over).
    const outcome swapped = compare_and_swap(a.r, a.dir, a.name, a.b, a.edited, true, a.carried);
    switch (swapped.is) {
    case outcome::done: return done_leaving(a, a.edited.size());
    case outcome::changed: return spend(a, a.rereads, state::reread);
    case outcome::written_since: a.holding = true; return late_write(a);
    case outcome::failed: break;
    }
    return failing(a, swapped.step);
}

// After a carry-over's written_since: a.carried holds what the file the carried edit replaced
// holds now, a.edited what it held (swapped out of compare_and_swap), source what the carried
// edit was computed from. Only what was appended to it since can join source: any other change
// cannot be joined without losing what source has, so it fails, still holding it.
state join_written(attempt& a, std::string& source) {
    if (a.carried.compare(0, a.edited.size(), a.edited) != 0) return failing(a, failed_step::join);
    const state appended_in_place = late_write(a);
    if (appended_in_place != state::carry_over) return appended_in_place;
    // Nothing was appended in place: the carried edit is redone from source and what was added.
    source.append(a.carried, a.edited.size(), std::string::npos);
    a.carried.swap(source);
    return state::carry_over;
}

state carry_over(attempt& a) {
    if (!edit(a, a.carried)) return state::failed;
    // The carried edit is what the name already holds: nothing of theirs is left out of it.
    if (no_change(a)) {
        a.holding = false;
        return done_leaving(a, a.b.text.size());
    }
    std::string source = a.carried;
    const outcome swapped = compare_and_swap(a.r, a.dir, a.name, a.b, a.edited, false, a.carried);
    switch (swapped.is) {
    case outcome::done: a.holding = false; return done_leaving(a, a.edited.size());
    case outcome::written_since: return join_written(a, source);
    case outcome::failed: return failing(a, swapped.step);
    case outcome::changed: break;
    }
    // The file just placed changed before the carried edit could replace it: what was appended
    // to it joins the carried text. Anything else cannot be joined, and the carried bytes are
    // kept rather than dropped.
    const struct stat placed = a.b.status;  // the file just placed
    std::string placed_text;
    placed_text.swap(a.b.text);
    const outcome seen = read_basis(a.r, a.dir, a.name, a.b);
    if (seen.is == outcome::failed) return failing(a, seen.step);
    if (seen.is == outcome::done && a.b.exists && same_file(a.b.status, placed) &&
        a.b.text.compare(0, placed_text.size(), placed_text) == 0) {
        a.carried.append(a.b.text, placed_text.size(), std::string::npos);
        return carry_again(a);
    }
    return failing(a, failed_step::join);
}

// Reads, edits and replaces the file at name in dir; with no change to make to a file that
// exists, writes nothing. seen: the name's status as the call found it, or none. The step it
// failed at, none when it succeeded.
failed_step update(run_state& r, int dir, const std::string& name, const struct stat* seen, LPCSTR section, LPCSTR key,
                   LPCSTR value) {
    attempt a{r, dir, name, section, key, value, seen, {}, {}, {}};
    a.b.text.swap(r.reused_text);
    a.edited.swap(r.reused_edit);
    state now = state::reread;
    while (now == state::reread || now == state::carry_over) {
        now = now == state::reread ? reread(a) : carry_over(a);
    }
    // A call that succeeds leaves a file: its edit, or what it found unchanged, or, for a removal
    // on a missing file, an empty one. Its bytes are in a.edited.
    if (now == state::done) {
        r.had_file = true;
        r.left_size = a.left;
        r.left_text.swap(a.edited);
        r.left_known = true;
        // The basis's buffer is the next edit's: a run whose calls take the file carried to them
        // (carry.h) then writes its edits into two buffers in turn, not three.
        a.edited.swap(a.b.text);
    }
    if (now == state::failed && a.holding) keep_bytes(r, dir, name, a.carried, a.b.exists ? &a.b.status : nullptr);
    r.reused_text.swap(a.b.text);
    r.reused_edit.swap(a.edited);
    return now == state::done ? failed_step::none : a.failure;
}

// True when dir is the directory of the run's first call for path, or that call is this one. A
// run's calls build one file: when the directory at the path is another one later (moved away, a
// new one made in its place), the call fails rather than start a file of the run's later calls
// there. A new path starts a new run directory, with its own profile; the turn goes with the
// directory it was taken at.
bool is_runs_directory(run_state& r, const std::string& path, int dir) {
    struct stat status {};
    if (fstat(dir, &status) != 0) return false;
    if (r.path != path) {
        if (!same_file(r.directory, status) || r.path.empty()) {
            r.turn.reset();
            r.fs = profile_of(dir);
        }
        r.path = path;
        r.directory = status;
        r.had_file = false;
        r.left_known = false;
        r.late_appender = false;
        drop_carried(r);
        return true;
    }
    return same_file(r.directory, status);
}

failed_step write_in_run(run_state& r, LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    if (section == nullptr || file == nullptr) return failed_step::edit;
    std::string name;
    struct stat named {};
    const std::string path = native_path(file);
    // The run's directory is held by its turn: a later call for the same path only looks that
    // the path still leads there.
    unique_fd located;
    const bool again = r.turn && path == r.path && locate_again(path, r.turn.get(), r.directory, name, named);
    if (!again) {
        if (!locate(path, located, name, &named)) return failed_step::locate;
        if (!is_runs_directory(r, path, located.get())) return failed_step::other_directory;
    }
    const unique_fd& dir = again ? r.turn : located;
    // What locate saw at the name is the first read's look, unless a turn is taken now: its wait
    // and the leftovers it clears come in between. Where other machines reach the directory, the
    // call's turn between them may wait first.
    const bool looked_just_now = static_cast<bool>(r.turn) && r.fs.one_machine;
    // The run's turn first, then the call's between machines: a run waiting for the one holds
    // nothing the other's holder waits for.
    const bool first = take_turn(r, dir.get());
    const shared_turn between_machines(r, dir.get(), name);
    if (first) {
        clear_turns_set_aside(r, dir.get(), name);
        clear_leftovers(r, dir.get(), name);
    }
    // Once another writer's file had to be kept under a recovery name, the run stops and warns.
    if (r.stopped) return failed_step::stopped;
    return update(r, dir.get(), name, looked_just_now ? &named : nullptr, section, key, value);
}

// A plain pointer, constant-initialized: the run is made by its first call and never destroyed.
run_state* current = nullptr;

}  // namespace

BOOL write_profile_string(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    // Out of memory, this one call fails, so the program can warn.
    try {
        if (current == nullptr) {
            current = new run_state;
            current->identity = run_identity();
        }
        current->failure = write_in_run(*current, section, key, value, file);
        return current->failure == failed_step::none ? 1 : 0;
    } catch (const std::bad_alloc&) {
        if (current != nullptr) current->failure = failed_step::memory;
        return 0;
    }
}

failed_step last_failed_step() { return current != nullptr ? current->failure : failed_step::none; }

bool run_has_written() { return current != nullptr && current->wrote; }

void reset_run() {
    // The turn's lock goes with its descriptor.
    if (current != nullptr) {
        *current = run_state{};
        current->identity = run_identity();
    }
}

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
    case failed_step::place: return "place";
    case failed_step::swap_back: return "swap_back";
    case failed_step::sync: return "sync";
    case failed_step::late_read: return "late_read";
    case failed_step::join: return "join";
    case failed_step::append: return "append";
    case failed_step::memory: return "memory";
    }
    return "?";
}

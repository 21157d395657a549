// WritePrivateProfileStringA: read the file, edit its text, and compare-and-swap the edit in;
// again from the new content while other writers change the file in between.
//
// A call first finds the file's directory (locate.h) and fails when it is not the directory the
// run's first call found. The states of one call, what each does, and where it goes:
//
//   reread      read the file at the name, leased, once no    failed: failed; raced: reread*
//               one has it open for writing: the basis        no file where an earlier call
//                                                             of the run had one: again, within
//                                                             the run's wait, then failed
//               edit the basis's text                         failed: failed; no change: done
//               compare_and_swap the edit in for the basis    placed: done; changed: reread*;
//                                                             written_since: late_write;
//                                                             failed: failed
//   late_write  the replaced file only appended to, and the   appended: done; failed: failed;
//               placed file with the same bytes appended      else carry_over+
//               still the edit: append them to it in place
//   carry_over  edit what the replaced file holds             failed: failed; no change: done
//               compare_and_swap the edit in for the file     placed: done;
//               just placed                                   written_since: late_write, else
//                                                             carry_over+ as after changed;
//                                                             failed: failed; changed: look again:
//                                                             only appended to, carry_over+ with
//                                                             the appended bytes; else failed
//   done        the call returns 1
//   failed      the call returns 0; compare_and_swap.h says what the file then holds. Another
//               writer's bytes the call holds and has not placed (from written_since on) are
//               never dropped: they are kept under a recovery name (keep_bytes), and the run
//               stops as after a kept displaced file.
//
//   * spends one of max_attempts rereads; + one of max_attempts carry-overs, and then pauses
//     within the run's wait, since each carry-over is for bytes a writer has just added. With
//     either spent the call fails rather than overwrite another writer's work.
#include <sys/stat.h>

#include <chrono>
#include <new>
#include <string>

#include "platform/posix/dry_run.h"
#include "platform/posix/native_path.h"
#include "platform/posix/profile/compare_and_swap.h"
#include "platform/posix/profile/locate.h"
#include "platform/posix/profile/profile_text.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/temporary_file.h"
#include "platform/posix/profile/turn.h"
#include "platform/services.h"

namespace {

constexpr int max_attempts = 8;

// The buffers of the run's last call, handed on to the next, so a run over a big file reuses its
// memory instead of faulting fresh pages in at every call. Never taken for the file's content:
// every call reads the file anew.
struct kept_buffers {
    std::string text;
    std::string edited;
};

kept_buffers& kept() {
    static kept_buffers buffers;
    return buffers;
}

enum class state { reread, carry_over, done, failed };

// The run's wait for a name that held the file at an earlier call and holds none now: some
// file systems' renames (sshfs's over an open file, encfs's) leave it empty for an instant.
wait_budget vanished_wait{std::chrono::seconds(2)};

// The run's wait while its calls carry over what other writers keep adding to the files they
// replace: as long as the wait for writers to close the file.
wait_budget carry_wait{std::chrono::seconds(10)};

struct call {
    int dir;
    const std::string& name;
    bool& had_file;  // an earlier call of the run found or left a file at name
    LPCSTR section;
    LPCSTR key;
    LPCSTR value;
    basis file;           // what the file at name is taken to be
    std::string carried;  // what a replaced file holds, when the edit is redone from it
    std::string edited;
    int rereads = 0;
    int carries = 0;
    std::chrono::steady_clock::duration carry_pause = first_pause;
    bool holding = false;  // carried holds another writer's bytes that are in no file at name
};

// Spends one of the budget's tries on going to next, or fails once none is left.
state spend(int& budget, state next) {
    return ++budget < max_attempts ? next : state::failed;
}

// One more carry-over, for bytes a writer has just added: the first max_attempts at once, then
// while the run's wait for such writers lasts.
state carry_again(call& c) {
    if (++c.carries < max_attempts) return state::carry_over;
    return pause_within(carry_wait, c.carry_pause) ? state::carry_over : state::failed;
}

// The edit of source into c.edited; false when it cannot be made.
bool edit(call& c, const std::string& source) {
    return apply_profile_call(source, c.section, c.key, c.value, c.edited);
}

// The edit changes nothing: the file already holds it. A missing file always changes: even a
// deletion leaves an empty file there, as on Windows.
bool no_change(const call& c) {
    return c.file.file && c.edited == c.file.text;
}

// After written_since: c.carried holds what the replaced file holds now, c.edited what it held,
// c.file the file just placed. Where the replaced file was only appended to, and the placed file
// with those bytes appended still is the call's edit, they are appended to the file at the name
// in place, where their writer meant them: no further replacement for that writer to outrun.
// Else (or name no longer the placed file) the carried edit is redone: carry_over.
state late_write(call& c) {
    if (c.carried.size() > c.edited.size() && c.carried.compare(0, c.edited.size(), c.edited) == 0) {
        const std::string added = c.carried.substr(c.edited.size());
        const std::string joined = c.file.text + added;
        std::string edit_of_joined;
        if (apply_profile_call(joined, c.section, c.key, c.value, edit_of_joined) && edit_of_joined == joined) {
            switch (append_to_basis(c.dir, c.name, c.file, added)) {
            case appended::done: c.holding = false; return state::done;
            case appended::failed: return state::failed;
            case appended::not_there: break;
            }
        }
    }
    return carry_again(c);
}

state reread(call& c) {
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        switch (read_basis(c.dir, c.name, c.file)) {
        case look::failed: return state::failed;
        case look::raced: return spend(c.rereads, state::reread);
        case look::read: break;
        }
        // No file where an earlier call of the run had one: looked at again within the run's
        // wait, then the call fails; never a file started from nothing.
        if (c.file.file || !c.had_file) break;
        // One of the run's calls may have left it under its private name (a put-back that failed).
        if (put_back_private_name(c.dir, c.name)) continue;
        if (!pause_within(vanished_wait, pause)) return state::failed;
    }
    if (c.file.file) c.had_file = true;
    if (!edit(c, c.file.text)) return state::failed;
    if (no_change(c)) return state::done;
    switch (compare_and_swap(c.dir, c.name, c.file, c.edited, c.carried)) {
    case swap_result::placed: return state::done;
    case swap_result::changed: return spend(c.rereads, state::reread);
    case swap_result::written_since: c.holding = true; return late_write(c);
    case swap_result::failed: break;
    }
    return state::failed;
}

// After a carry-over's written_since: c.carried holds what the file the carried edit replaced
// holds now, c.edited what it held (swapped out of compare_and_swap), source what the carried
// edit was computed from. Only what was appended to it since can join source: any other change
// cannot be joined without losing what source has, so it fails, still holding it.
state join_written(call& c, std::string& source) {
    if (c.carried.compare(0, c.edited.size(), c.edited) != 0) return state::failed;
    const state appended_in_place = late_write(c);
    if (appended_in_place != state::carry_over) return appended_in_place;
    // Nothing was appended in place: the carried edit is redone from source and what was added.
    source.append(c.carried, c.edited.size(), std::string::npos);
    c.carried.swap(source);
    return state::carry_over;
}

state carry_over(call& c) {
    if (!edit(c, c.carried)) return state::failed;
    // The carried edit is what the name already holds: nothing of theirs is left out of it.
    if (no_change(c)) {
        c.holding = false;
        return state::done;
    }
    std::string source = c.carried;
    switch (compare_and_swap(c.dir, c.name, c.file, c.edited, c.carried)) {
    case swap_result::placed: c.holding = false; return state::done;
    case swap_result::written_since: return join_written(c, source);
    case swap_result::failed: return state::failed;
    case swap_result::changed: break;
    }
    // The file just placed changed before the carried edit could replace it: what was appended
    // to it joins the carried text. Anything else cannot be joined, and the carried bytes are
    // kept rather than dropped.
    const struct stat placed = c.file.status;
    std::string placed_text;
    placed_text.swap(c.file.text);
    const look seen = read_basis(c.dir, c.name, c.file);
    if (seen == look::failed) return state::failed;
    if (seen == look::read && c.file.file && same_file(c.file.status, placed) &&
        c.file.text.compare(0, placed_text.size(), placed_text) == 0) {
        c.carried.append(c.file.text, placed_text.size(), std::string::npos);
        return carry_again(c);
    }
    return state::failed;
}

// Reads, edits and replaces the file at name in dir; with no change to make to a file that
// exists, writes nothing. had_file: an earlier call of the run found or left a file there; set
// once this one does.
bool update(int dir, const std::string& name, bool& had_file, LPCSTR section, LPCSTR key, LPCSTR value) {
    call c{dir, name, had_file, section, key, value, {}, {}, {}};
    c.file.text.swap(kept().text);
    c.edited.swap(kept().edited);
    state now = state::reread;
    while (now == state::reread || now == state::carry_over) {
        now = now == state::reread ? reread(c) : carry_over(c);
    }
    // A call that succeeds leaves a file: its edit, or what it found unchanged, or, for a removal
    // on a missing file, an empty one.
    if (now == state::done) had_file = true;
    if (now == state::failed && c.holding) keep_bytes(dir, name, c.carried, c.file.file ? &c.file.status : nullptr);
    kept().text.swap(c.file.text);
    kept().edited.swap(c.edited);
    return now == state::done;
}

// The directory the run's first call for path wrote in. A run's calls build one file: when the
// directory at the path is another one later (moved away, a new one made in its place), the
// call fails rather than start a file of the run's later calls there.
struct run_directory {
    std::string path;
    struct stat status {};
    bool had_file = false;  // a call of the run found or left the file there
};

run_directory& first_directory() {
    static run_directory directory;
    return directory;
}

// True when dir is the directory of the run's first call for path, or that call is this one.
bool is_runs_directory(const std::string& path, int dir) {
    struct stat status {};
    if (fstat(dir, &status) != 0) return false;
    run_directory& first = first_directory();
    if (first.path != path) {
        first.path = path;
        first.status = status;
        first.had_file = false;
        return true;
    }
    return same_file(first.status, status);
}

bool write_profile_string(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    unique_fd dir;
    std::string name;
    const std::string path = native_path(file);
    if (!locate(path, dir, name) || !is_runs_directory(path, dir.get())) return false;
    if (take_turn(dir.get()) == turn::taken) remove_stale_temporaries(dir.get(), name);
    // Once another writer's file had to be kept under a recovery name, the run stops and warns.
    return !displaced_file_kept() && update(dir.get(), name, first_directory().had_file, section, key, value) && !displaced_file_kept();
}

}  // namespace

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    if (section == nullptr || file == nullptr) return 0;
    // Out of memory, this one call fails, so the program can warn.
    try {
        if (in_dry_run()) return plan_profile_write(section, key, value, native_path(file)) ? 1 : 0;
        return write_profile_string(section, key, value, file) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

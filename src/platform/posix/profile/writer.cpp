// WritePrivateProfileStringA: read the file, edit its text, and compare-and-swap the edit in;
// again from the new content while other writers change the file in between.
//
// The words are writer.h's. A call first finds the file's directory (locate.h) and fails when it
// is not the directory the run's first call found (run.h). The states of one call, what each
// does, and where it goes; a failure's step in parentheses:
//
//   reread      read the file at the name, leased, once no    failed (read, busy): failed;
//               one has it open for writing: the basis        changed: reread*; no file where
//                                                             an earlier call of the run had
//                                                             one: again, within the run's
//                                                             wait, then failed (vanished)
//               edit the basis's text                         failed (edit); no change: done
//               compare_and_swap the edit in for the basis    placed: done; changed: reread*;
//                                                             written_since: carry_over+;
//                                                             failed: failed
//   carry_over  edit what the replaced file holds             failed (edit); no change: done
//               compare_and_swap the edit in for the file     placed: done;
//               just placed                                   written_since: carry_over+;
//                                                             failed: failed; changed: look again:
//                                                             only appended to, carry_over+ with
//                                                             the appended bytes; else failed
//                                                             (join)
//   done        the call returns 1
//   failed      the call returns 0; compare_and_swap.h says what the file then holds. Another
//               writer's bytes the call holds and has not placed (from written_since on) are
//               never dropped: they are kept (keep_bytes), and the run stops.
//
//   * spends one of max_attempts rereads, + one of max_attempts carry-overs; with either spent the
//     call fails (attempts) rather than overwrite another writer's work.
#include <sys/stat.h>

#include <new>
#include <string>

#include "platform/posix/dry_run.h"
#include "platform/posix/native_path.h"
#include "platform/posix/profile/compare_and_swap.h"
#include "platform/posix/profile/leftovers.h"
#include "platform/posix/profile/locate.h"
#include "platform/posix/profile/profile_text.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/turn.h"
#include "platform/posix/profile/writer.h"
#include "platform/services.h"

namespace {

constexpr int max_attempts = 8;

enum class state { reread, carry_over, done, failed };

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
    bool holding = false;  // carried holds another writer's bytes that are in no file at name
};

// Spends one of the budget's tries on going to next, or fails once none is left.
state spend(int& budget, state next) {
    return ++budget < max_attempts ? next : failing(failed_step::attempts, state::failed);
}

// The edit of source into c.edited; false when it cannot be made.
bool edit(call& c, const std::string& source) {
    return apply_profile_call(source, c.section, c.key, c.value, c.edited) || failing(failed_step::edit, false);
}

// The edit changes nothing: the file already holds it. A missing file always changes: even a
// deletion leaves an empty file there, as on Windows.
bool no_change(const call& c) { return c.file.file && c.edited == c.file.text; }

state reread(call& c) {
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        switch (read_basis(c.dir, c.name, c.file)) {
        case look::failed: return state::failed;
        case look::changed: return spend(c.rereads, state::reread);
        case look::read: break;
        }
        // No file where an earlier call of the run had one: looked at again within the run's
        // wait, then the call fails; never a file started from nothing.
        if (c.file.file || !c.had_file) break;
        // One of the run's calls may have left it under its private name (a put-back that failed).
        if (put_back_private_name(c.dir, c.name)) continue;
        if (!pause_within(the_run().vanished, pause)) return failing(failed_step::vanished, state::failed);
    }
    if (c.file.file) c.had_file = true;
    if (!edit(c, c.file.text)) return state::failed;
    if (no_change(c)) return state::done;
    switch (compare_and_swap(c.dir, c.name, c.file, c.edited, c.carried)) {
    case swap_result::placed: return state::done;
    case swap_result::changed: return spend(c.rereads, state::reread);
    case swap_result::written_since: c.holding = true; return spend(c.carries, state::carry_over);
    case swap_result::failed: break;
    }
    return state::failed;
}

// After a carry-over's written_since: c.carried holds what the file the carried edit replaced
// holds now, c.edited what it held (swapped out of compare_and_swap), source what the carried
// edit was computed from. Only what was appended to it since can join source: any other change
// cannot be joined without losing what source has, so it fails, still holding it.
state join_written(call& c, std::string& source) {
    if (c.carried.compare(0, c.edited.size(), c.edited) != 0) return failing(failed_step::join, state::failed);
    source.append(c.carried, c.edited.size(), std::string::npos);
    c.carried.swap(source);
    return spend(c.carries, state::carry_over);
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
    const struct stat placed = c.file.status;  // the file just placed
    std::string placed_text;
    placed_text.swap(c.file.text);
    const look seen = read_basis(c.dir, c.name, c.file);
    if (seen == look::failed) return state::failed;
    if (seen == look::read && c.file.file && same_file(c.file.status, placed) &&
        c.file.text.compare(0, placed_text.size(), placed_text) == 0) {
        c.carried.append(c.file.text, placed_text.size(), std::string::npos);
        return spend(c.carries, state::carry_over);
    }
    return failing(failed_step::join, state::failed);
}

// Reads, edits and replaces the file at name in dir; with no change to make to a file that
// exists, writes nothing. had_file: an earlier call of the run found or left a file there; set
// once this one does.
bool update(int dir, const std::string& name, bool& had_file, LPCSTR section, LPCSTR key, LPCSTR value) {
    call c{dir, name, had_file, section, key, value, {}, {}, {}};
    run_state& run = the_run();
    c.file.text.swap(run.reused_text);
    c.edited.swap(run.reused_edit);
    state now = state::reread;
    while (now == state::reread || now == state::carry_over) {
        now = now == state::reread ? reread(c) : carry_over(c);
    }
    // A call that succeeds leaves a file: its edit, or what it found unchanged, or, for a removal
    // on a missing file, an empty one.
    if (now == state::done) had_file = true;
    if (now == state::failed && c.holding) keep_bytes(dir, name, c.carried, c.file.file ? &c.file.status : nullptr);
    run.reused_text.swap(c.file.text);
    run.reused_edit.swap(c.edited);
    return now == state::done;
}

// True when dir is the directory of the run's first call for path, or that call is this one. A
// run's calls build one file: when the directory at the path is another one later (moved away, a
// new one made in its place), the call fails rather than start a file of the run's later calls
// there. A new path starts a new run directory; the turn goes with the directory it was taken at.
bool is_runs_directory(const std::string& path, int dir) {
    struct stat status {};
    if (fstat(dir, &status) != 0) return false;
    run_state& run = the_run();
    if (run.path != path) {
        if (!same_file(run.directory, status)) {
            run.turn.reset();
            run.fs = file_system{};
        }
        run.path = path;
        run.directory = status;
        run.had_file = false;
        return true;
    }
    return same_file(run.directory, status);
}

bool write_profile_string(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    unique_fd dir;
    std::string name;
    const std::string path = native_path(file);
    if (!locate(path, dir, name)) return failing(failed_step::locate, false);
    if (!is_runs_directory(path, dir.get())) return failing(failed_step::other_directory, false);
    if (take_turn(dir.get()) == turn::taken) remove_stale_temporaries(dir.get(), name);
    // Once another writer's file had to be kept under a recovery name, the run stops and warns.
    run_state& run = the_run();
    if (run.stopped) return failing(failed_step::stopped, false);
    return update(dir.get(), name, run.had_file, section, key, value) &&
           (!run.stopped || failing(failed_step::stopped, false));
}

}  // namespace

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    // Out of memory, this one call fails, so the program can warn.
    try {
        the_run().failure = failed_step::none;
        if (section == nullptr || file == nullptr) return failing(failed_step::edit, 0);
        if (in_dry_run()) return plan_profile_write(section, key, value, native_path(file)) ? 1 : 0;
        return write_profile_string(section, key, value, file) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        note_out_of_memory();
        return 0;
    }
}

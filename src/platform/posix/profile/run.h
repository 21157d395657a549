// The run: everything the writer holds from one call of WritePrivateProfileStringA to the next,
// in one place, passed down to every part that needs it (run&). A run is the process: its first
// call finds the directory, its profile and the turn; later calls reuse them. The entry
// (writer.cpp) makes it at the first call and never destroys it, so nothing of it runs before
// main or after it.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/posix/profile/carry.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/outcome.h"
#include "platform/posix/unique_fd.h"

// How long a run waits for others in all: for the turn, and for writers to close the file.
constexpr std::chrono::steady_clock::duration others_wait = std::chrono::seconds(10);
// How long a run waits for a name that held the file at an earlier call and holds none now: some
// file systems' renames (sshfs's over an open file, encfs's) leave it empty for an instant.
constexpr std::chrono::steady_clock::duration vanished_wait = std::chrono::seconds(2);
// How long a file read empty, or shorter than the run saw it, must stay as it is before it is
// taken for what it holds: a writer at work on another machine, which no lease sees, empties the
// file first (a shell's >, cp) and writes after.
constexpr std::chrono::steady_clock::duration settle_time = std::chrono::milliseconds(250);
// The first pause of any wait.
constexpr std::chrono::steady_clock::duration first_pause = std::chrono::milliseconds(1);

// A budget of waiting for the whole run, started by its first pause.
struct wait_budget {
    std::chrono::steady_clock::duration total;
    bool started = false;
    std::chrono::steady_clock::time_point deadline{};
};

// Sleeps pause, or what is left of budget when less, and doubles pause up to 50 ms; false,
// without sleeping, once the budget is spent.
bool pause_within(wait_budget& budget, std::chrono::steady_clock::duration& pause);

struct run_state {
    // The run's directory: the one its first call for path wrote in, and its file system.
    std::string path;
    struct stat directory {};
    bool had_file = false;      // a call of the run found or left the file there
    std::size_t left_size = 0;  // the size of the file the last such call found or left
    file_system fs;

    // The turn (turn.h): the lock on the run's directory, held to the end of the process.
    unique_fd turn;

    wait_budget turn_wait{others_wait};
    wait_budget writers_wait{others_wait};  // for writers of the file to close it (lease.h)
    wait_budget carry_wait{others_wait};    // for carry-overs past the first tries (writer.cpp)
    wait_budget vanished{vanished_wait};

    // Set once the run kept a file under a recovery name, or a rewrite in place failed and left
    // its guard (placement.h): every later call fails.
    bool stopped = false;
    // A line of the run record (own_files.h) was written and not yet forgotten.
    bool record_written = false;
    // A name of the run's own may still stand, its removal refused: the record stays for it.
    bool own_name_left = false;
    // Which run this is, as its marks and record lines name it (own_files.h); "" for none.
    std::string identity;

    // The step of the last call that failed; none after a call that succeeded.
    failed_step failure = failed_step::none;
    // A call put bytes at the name (run_has_written).
    bool wrote = false;
    // A writer no lease sees (on another machine) appended to a file a call of the run had just
    // replaced: later calls give such a writer a moment before the replaced file goes (link
    // placement).
    bool late_appender = false;
    // How the termination signals are held (signals_held.h), asked at the run's first hold: 0 not
    // yet, 1 by the handler, -1 by blocking them.
    int signals_hold = 0;

    // The last state of the file the run saw, while left_known: what the last call that
    // succeeded left at the name, or what a call read since. The basis of the next call where the
    // file is carried to it (carry.h), and what a file found emptied since is rebuilt from
    // (writer.cpp).
    std::string left_text;
    bool left_known = false;
    carried_file carry;

    // The buffers of the last call, handed on to the next, so a run over a big file reuses its
    // memory instead of faulting fresh pages in at every call.
    std::string reused_text;
    std::string reused_edit;
};

// Calls attempt() until it returns true, trying again within the run's wait for writers while it
// failed with the file refused as open (EBUSY): SMB refuses to move or remove a file open
// anywhere, this run's own for a moment after its close included, since a FUSE client hands a
// close on to its server after close() has returned. False, errno set, when it never succeeded.
template <typename Attempt>
bool once_closed(run_state& r, Attempt attempt) {
    std::chrono::steady_clock::duration pause = first_pause;
    while (!attempt()) {
        if (errno != EBUSY || !pause_within(r.writers_wait, pause)) return false;
    }
    return true;
}

// Removes name in dir while it still is the file of seen (remove_if_same, renames.h), or by its name
// alone where seen is null, once it is closed (once_closed). False, errno set, when it stays.
bool remove_once_closed(run_state& r, int dir, const std::string& name, const struct stat* seen);

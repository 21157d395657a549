// The POSIX WritePrivateProfileStringA (services.h): read the file, edit its text, and
// compare-and-swap the edit in; again from the new content while other writers change the file in
// between. writer.cpp is its chart; docs/development.md follows one call through the files.
//
// The words of the writer, each for one thing:
//
//   run            the process: its calls share one directory, turn and budget (run.h)
//   turn           the run's lock on its directory, so parallel runs take turns (turn.h)
//   basis          what an edit was computed from: the file at the name as opened (or none), its
//                  lease, its status and bytes (basis.h)
//   lease          the kernel's read lease on the basis, broken by any opener for writing (lease.h)
//   new file       the call's file of edited bytes, made beside the name (temporary_file.h)
//   temporary name the new file's name until it takes the name: "." + name +
//                  ".orthoshim-init-" + 6 letters + ".tmp" (own_names.h)
//   placement      how the new file takes the name: exchange, link or rename, chosen once per
//                  directory from what its file system can do (file_system.h, placement.h)
//   private name   the basis's second name while the link placement renames over it: the
//                  temporary stem + "link-" + 6 letters (link_placement.cpp)
//   replaced file  what had the name until the new file took it: the basis, or what slipped in
//   exchanged      the moment the new file has the name and the replaced file is still to check
//   placed         the call's result: the edit is at the name, and what it replaced was the basis
//   changed        the name no longer is the file the call took it for: nothing of the call's
//                  stays, and it reads again
//   written since  the replaced file was written to at the exchange: its bytes are carried over,
//                  appended in place to the file placed where they only were appended (late_write),
//                  else the edit made again on them (carry_over)
//   kept           put under a recovery name, name + ".kept-" + UTC time, that no run removes:
//                  another writer's bytes a call could not place. The run then stops
//   mark           the extended attribute "user.orthoshim-init" on a new file or a basis
//   live lock      a flock on a new file or a basis under a temporary name: a live run's, not a
//                  leftover (own_files.h)
//   record         the run record, where the file system keeps no marks (own_files.h)
//   leftover       a file of the program's naming that a killed run left; the scan removes it
//                  when it is provably the program's own, else keeps it (leftovers.h)
//   reused         the buffers a call hands on to the next (run.h); never the file's content
//   step           the name of what failed (failed_step below)
//
// What the file holds after a call that returned 0: unchanged, or, where the failure came after
// the call's new file took its place (sync, late_read, swap_back, and any failure once a
// carry-over began), this call's edit whole: never a mix. Another writer's bytes the call held and could not place are
// kept, never dropped; a failed swap_back leaves the replaced file kept.
#pragma once

enum class failed_step {
    none,
    locate,           // no directory to write in, or a link on the way refused (locate.h)
    other_directory,  // the run's directory was replaced since its first call
    stopped,          // an earlier call of the run kept a file: the run is stopped
    read,             // the file at the name: not a regular file, read-only, or an error
    busy,             // another program held the file open for writing through the run's wait
    vanished,         // no file where an earlier call had one, through the run's wait
    edit,             // the edit cannot be made of the basis's text
    attempts,         // other writers changed the file at every reread or carry-over
    create,           // the new file cannot be made beside the name
    fill,             // its bytes, mode, owner or sync, or its temporary name
    check,            // a look at the name or at the replaced file failed, or the new file was
                      // written to while it had the name
    exchange,         // the rename, exchange or link that puts the new file at the name
    swap_back,        // the replaced file could not get the name back: it is kept
    sync,             // the directory sync; the edit is at the name
    late_read,        // the replaced file's writers outlasted the wait, or it cannot be read
    join,             // the file just placed changed otherwise than appended to: the bytes kept
    append,           // another writer's append, carried into the file just placed in place,
                      // could not be written whole: the bytes kept
    memory,           // out of memory
};

// The step the run's last call failed at; none when it succeeded.
failed_step last_failed_step();

// True once a call of the run has put bytes at the file's name (its new file placed, or bytes
// appended in place), even where that call then failed.
bool run_has_written();

// The step's name as written above: "create", "swap_back"...
const char* step_name(failed_step step);

// Tests only: forgets the run (directory, turn, budgets, the stop), as a new process would start.
void reset_run();

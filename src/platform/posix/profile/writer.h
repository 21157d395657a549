// The POSIX WritePrivateProfileStringA (services.h): read the file, edit its text, and
// compare-and-swap the edit in; again from the new content while other writers change the file in
// between. writer.cpp is its chart; docs/development.md follows one call through the files.
//
// What to hold to follow one call, each word for one thing:
//
//   run            the process: its calls share one directory, profile, turn, waits and stop
//                  (run.h), passed down to every part as run&
//   profile        what the directory's file system lets the writer do, found once from its
//                  mount type and learned from its refusals (file_system.h)
//   attempt        the state of one call, from its first read to its outcome (writer.cpp)
//   basis          what an edit was computed from: the file at the name as opened (or none), its
//                  lease, its status and bytes (basis.h)
//   lease          the kernel's read lease on the basis, broken by any opener for writing (lease.h)
//   carried file   the new file the last call placed, leased from before it had a name: the next
//                  call's basis, its bytes unread while that lease is unbroken (carry.h)
//   new file       the call's file of edited bytes, made beside the name; until it takes the
//                  name it has a temporary name: "." + name + ".orthoshim-init-" + 6 letters +
//                  ".tmp" (new_file.h, own_names.h)
//   placement      how the new file takes the name: the first of the table's rows the profile
//                  allows: in place (guarded by a copy of the old file where the name is a mount
//                  point or files are sent late), missing name, exchange, link, rename (placement.h)
//   replaced file  what had the name until the new file took it: the basis, or what slipped in
//   outcome        what a step came to: done, changed, written_since, or failed at a step
//                  (outcome.h); the entry records a failed call's step once
//   changed        the name no longer is the file the call took it for: nothing of the call's
//                  stays, and it reads again; a basis only appended to before the check is no
//                  change: what was appended joins the edit (compare_and_swap.h)
//   written_since  the replaced file was written to as the new file took the name: its bytes are
//                  carried over, appended in place where they only were appended (late_write),
//                  else the edit made again on them (carry_over)
//   kept           put under a recovery name, name + ".kept-" + UTC time, that no run removes:
//                  another writer's bytes a call could not place. The run then stops
//   mark, record   the proof that a file of the program's naming is its own, and which run made
//                  it: an extended attribute, or where there are none a line of the run record
//                  (own_files.h)
//   leftover       a file of the program's naming that a killed run left; the scan removes it
//                  when it is provably the program's own, else keeps it (leftovers.h)
//
// Beside them, each in its header: the turn (turn.h), the private name of the link placement,
// the moments a test acts at (system_calls.h), the wait budgets and the reused buffers (run.h).
//
// What the file holds after a call that returned 0: unchanged, or, where the failure came after
// the call's new file took its place (sync, late_read, swap_back, and any failure once a
// carry-over began), this call's edit whole. An append of another writer's that the call carried
// in place and that failed part-way (append) leaves the edit with part of those bytes after it,
// and all of them kept. Another writer's bytes the call held and could not place are kept, never
// dropped; a failed swap_back leaves the replaced file kept.
#pragma once

#include "platform/posix/profile/outcome.h"
#include "platform/services.h"

// The disk's WritePrivateProfileStringA (file_services.h).
BOOL write_profile_string(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

// The step the run's last call failed at; none when it succeeded.
failed_step last_failed_step();

// True once a call of the run has put bytes at the file's name (its new file placed, or bytes
// appended in place), even where that call then failed.
bool run_has_written();

// The step's name as outcome.h has it: "create", "swap_back"...
const char* step_name(failed_step step);

// Tests only: forgets the run (directory, profile, turn, budgets, the stop), as a new process
// would start.
void reset_run();

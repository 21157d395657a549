// How the new file takes the name (step 3 of compare_and_swap.h): the placements in one ordered
// table (placement.cpp), each row what it needs of the profile (file_system.h) and its file:
//
//   the name missing   -             rename without replacing (renames.h)      missing_placement.cpp
//   exchange           exchange      renameat2 RENAME_EXCHANGE, the check, the swap-back
//                                                                             exchange_placement.cpp
//   link               links         the basis under a private name, a plain rename
//                                                                             link_placement.cpp
//   rename             -             a look by bytes, a plain rename           rename_placement.cpp
//   in place           the name a    the bytes written over the file's,        in_place_placement.cpp
//                      mount point,  guarded by a copy
//                      late sends
//   made at the name   late sends    the file made at the missing name itself  in_place_placement.cpp
//
// place() takes the first row the profile allows; a row whose call the file system refuses
// learns it (file_system.h) and the next row is taken. Each is called with the name already
// looked at (step 2) and the basis marked or recorded.
#pragma once

#include <set>
#include <string>

#include "platform/posix/profile/basis.h"
#include "platform/posix/profile/new_file.h"
#include "platform/posix/profile/outcome.h"

struct run_state;
struct file_system;

struct placing {
    run_state& r;
    int dir;
    const std::string& name;
    basis& b;  // none for a missing name; its lease given up where a writer it caught is waited out
    new_file& file;
    const std::string& bytes;    // what the new file holds
    bool marked;                 // the basis carries its mark, else the run record has its names
    std::string& carried;        // for written_since: what the basis holds after its writers
    int injected;                // a test's error at the placing moment, for the placement's rename
    bool basis_unnamed = false;  // set by the placement that removed the basis's last name
};

// The new file at the name by the first placement the profile allows: done (what it replaced was
// the basis, unchanged); written_since (the basis's lease broke across it: its writers waited
// out, carried holds what the basis holds now, outwait_and_read); changed (the name was no
// longer the basis: nothing changed, a swap-back undid it); failed at a step: the name unchanged,
// or the new file whole at it.
outcome place(placing& p);

// True when the placement the profile takes for a basis that exists or not writes at the name
// itself, so that the call needs no new file: the name mounted, or a file system that sends late.
bool writes_at_name(const file_system& fs, bool exists);

// Where the file system refuses to rename over or to rename an open file, or hides a file open
// when renamed over (file_system.h) and the caller waits out what it hid (outwaits_hidden), lets
// the basis go before the rename: its lease given up and it closed, and where refused the new
// file too (new_file.h), so the checks after go by name. Where its lease broke (a writer is on its
// way in), the caller gives way (false) where open files are refused; where they are hidden the
// basis stays open, and the writer is waited out as anywhere. True at once where open files may
// stay open.
bool let_basis_go(placing& p, bool outwaits_hidden);

// The names of the files the file system has hidden in the directory (file_system.h's
// hidden_as); none where it hides none.
std::set<std::string> hidden_names(const placing& p);

// Waits, within the run's wait for writers, until no hidden file is left but those of before,
// looked at before the rename: one the rename hid is the basis, held by a writer that opened it
// as the basis was let go; what it writes lands there. False once the wait is spent.
bool outwait_hidden(placing& p, const std::set<std::string>& before);

// Learns from error, the answer to a rename over the name, why it was refused where it is EBUSY:
// the name a mount point of its own, else a file held open (file_system.h).
void learn_busy(placing& p, int error);

// The rename that puts the new file at the name, learning a refusal (learn_busy): failed at
// place, and place() chooses again.
outcome rename_into_place(placing& p);

// Writes bytes over the file at name in dir, the file of status file, and cuts the rest, synced:
// done; changed when it is no longer at the name (nothing written); failed at place when a write
// fails (what it holds is then unknown).
outcome rewrite_in_place(int dir, const std::string& name, const struct stat& file, const std::string& bytes);

// The rows.
outcome place_in_place(placing& p);
outcome place_made_at_name(placing& p);
outcome place_at_missing_name(placing& p);
outcome place_by_exchange(placing& p);
outcome place_by_link(placing& p);
outcome place_by_rename(placing& p);

// The compare-and-swap of a file: put these bytes at this name only while the name still is the
// basis they were computed from (basis.h), by inode and by content. Timestamps are too coarse to
// tell two writes apart, so the content is compared, except where the basis's lease, unbroken on a
// file system where it sees every writer (file_system.h), proves it unchanged: then its size is.
//
// step         what is done [moment a test may act at, writer_hooks.h]   outcome          result
// 1 create,    the new file beside the name, its bytes synced              refused          failed
//   fill
// 2 check      [before_check] the name still is the basis, of its size     no               changed
//              (no basis: the name still missing); a broken lease is no
//              change: its breaker waits in its open, and what it writes
//              is carried over (3, 5); a basis only appended to, its
//              bytes appended to the new file too, then checked again
//              [before_check], a few times at most (join_appended)
// 3 place      [placing] the new file takes the name by the first           the name taken   changed
//              placement the profile allows (placement.h)                  refused          failed
//              [placed] the replaced file checked: the basis, unchanged  yes              go on
//              the basis, its lease broken: its writers waited out, read   read             go on, 5 done
//   swap_back  else given the name back [swapping_back]                    new file intact  changed
//                                                                          written to       failed
//                                                                          refused          failed*
// 4 sync       [directory_sync] the directory; none there is no error      refused          failed*
// 5 late_read  a write under way at the exchange (opened before it, as     none             done
//              `>>` does) lands in the replaced file: its lease proven     bytes there      written_since
//              unbroken, or its bytes compared; the file placed then       unreadable       failed*
//              becomes the basis, read-only and leased as at a read
//
// A placement that writes at the name replaces no file: step 5 is none, since a write after it is
// in the file at the name itself.
//
// * the edit whole at the name (after a refused swap-back, what was replaced is kept: leftovers.h);
// every other failed leaves the name as it was, changed leaves nothing of the call's. The new file
// never outlives the call under its temporary name. Before step 3 the basis is marked with what it
// holds, or the run record gets its names (own_files.h), so that the scan of a later run removes
// what a killed run left only while it still holds that.
#pragma once

#include <string>

#include "platform/posix/profile/basis.h"
#include "platform/posix/profile/outcome.h"

struct run_state;

// The protocol above: done, changed, written_since (bytes are at name, but the file they
// replaced was written to at the exchange: carried holds what it holds now, b is the file
// placed, and bytes moved into b.text), or failed at its step. join_appended: what was only
// appended to the basis before the check (by a writer no lease sees) is appended to bytes and
// b.text, and the call goes on, instead of changed.
outcome compare_and_swap(run_state& r, int dir, const std::string& name, basis& b, std::string& bytes,
                         bool join_appended, std::string& carried);

// Appends bytes to the file at name while it is b's file, as another writer's append reaches
// it, and syncs it; b's lease is given up first. For another writer's append that landed in a
// file the call replaced: it then needs no further replacement for that writer to outrun. done
// (bytes appended, and to b.text); changed (name is no longer b's file, or it takes no append:
// nothing was written); failed at append (a write or the sync failed part-way).
outcome append_to_basis(int dir, const std::string& name, basis& b, const std::string& bytes);

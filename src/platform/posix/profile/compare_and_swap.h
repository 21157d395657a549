// The compare-and-swap of a file: put these bytes at this name only while the name still is the
// basis they were computed from (basis.h), by inode and by content. Timestamps are too coarse to
// tell two writes apart, so the content is compared, except where the basis's lease, unbroken on a
// file system where it sees every writer (lease_scope.h), proves it unchanged: then its size is.
//
// step         what is done [moment a test may act at, writer_hooks.h]   outcome          result
// 1 create,    the new file beside the name, its bytes synced              refused          failed
//   fill
// 2 check      [before_check] the name still is the basis, of its size,    no               changed
//              its lease unbroken (no basis: the name still missing)
// 3 exchange   [placing] the new file takes the name by the directory's    the name taken   changed
//              placement (placement.h)                                     refused          failed
//              [exchanged] the replaced file checked: the basis, unchanged  yes              go on
//   swap_back  else given the name back [swapping_back]                    new file intact  changed
//                                                                          written to       failed
//                                                                          refused          failed*
// 4 sync       [directory_sync] the directory; none there is no error      refused          failed*
// 5 late_read  a write under way at the exchange (opened before it, as     none             placed
//              `>>` does) lands in the replaced file: its lease proven     bytes there      written_since
//              unbroken, or its bytes compared                             unreadable       failed*
//
// * the edit whole at the name (after a refused swap-back, what was replaced is kept: leftovers.h);
// every other failed leaves the name as it was, changed leaves nothing of the call's. The step that failed is
// recorded (run.h). The new file never outlives the call under its temporary name. Before step 3
// the basis is marked with what it holds, or the run record gets its names (own_files.h), so that
// the scan of a later run removes what a killed run left only while it still holds that.
#pragma once

#include <string>

#include "platform/posix/profile/basis.h"

enum class swap_result {
    placed,         // bytes are at name, and what they replaced was the basis, unchanged
    changed,        // name was no longer the basis, and nothing was changed
    written_since,  // bytes are at name, but the file they replaced was written to at the
                    // exchange: written holds what it holds now, basis is the file placed
    failed,         // see above: name unchanged, or bytes whole at name; the step recorded
};

// The protocol above. On written_since bytes moves into basis.text; otherwise it stays.
swap_result compare_and_swap(int dir, const std::string& name, basis& b, std::string& bytes, std::string& written);

// The compare-and-swap of a file: put these bytes at this name only while the name still is the
// basis they were computed from (basis.h), by inode and by content. Timestamps are too coarse to
// tell two writes apart, so the content is compared, except where the basis's lease, unbroken on a
// file system where it sees every writer (lease_scope.h), proves it unchanged: then its size is.
//
// step              [moment] a test may act at (writer_hooks.h)   outcome            result
// 1 create, fill    the new file beside the name, its bytes synced    refused         failed
// 2 check           [before_check] the name still is the basis, of    no              changed
//                   its size, its lease unbroken (no basis: missing)
// 3 exchange        [placing] the new file takes the name by the     the name taken  changed
//                   directory's placement (placement.h); then          basis written,
//                   [exchanged] the replaced file checked,             swapped back    changed
//                   swapped back [swapping_back] when written to       refused         failed
// 4 sync            [directory_sync] the directory; none there is     refused         failed*
//                   no error
// 5 late_read       a write under way at the exchange (opened before  none            placed
//                   it, as `>>` does) lands in the replaced file:      bytes there     written_since
//                   its lease proven unbroken, or its bytes compared   unreadable      failed*
//
// * the edit whole at the name. changed leaves nothing of the call's; a failed leaves the name
// unchanged before step 4, and the step that failed is recorded (run.h). The new file never
// outlives the call under its temporary name. A replaced file that could not get its name back
// is kept (leftovers.h). Before step 3 the basis is marked with what it holds, or the run record
// gets its names (own_files.h), so that the scan of a later run removes what a killed run left
// only while it still holds that.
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

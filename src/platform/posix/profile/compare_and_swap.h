// The compare-and-swap of a file: put these bytes at this name only while the name still is the
// basis they were computed from, by inode and by content. Timestamps are too coarse to tell two
// writes apart, so the content is compared, except where the basis's lease, unbroken on a file
// system where it sees every writer (lease_scope.h), proves it unchanged: then its size is.
//
// The protocol of compare_and_swap, step by step, [moment] where a test may act (writer_hooks.h):
//
//   1. the new file: created beside name under a temporary name, filled, synced    else failed
//   2. [before_check] a cheap look: name still is basis.file, of basis.text's size, and its
//      lease, if any, unbroken (no basis file: name is still missing)              else changed
//   3. the exchange [placing]
//      - no basis file: rename without replacing                    EEXIST: changed
//        where the file system has no such rename: a hard link of the new file to name
//        (EEXIST: changed), its temporary name removed; the link refused, by any error: a
//        plain rename
//      - basis.file: marked held (it is about to stand under the temporary name),
//        then exchanged with the new file (renameat2 RENAME_EXCHANGE)
//      - where the file system has no exchange (EINVAL), the fallback:
//        a. name linked to a private name, stem + "link-" + 6 letters (temporary_stem)
//        b. name is no longer basis.file: changed (the private name goes while it is a second
//           name of the file at name or of basis.file, by inode or by bytes). Else the private
//           name is basis.file: by name, since some file systems (mergerfs, unionfs-fuse)
//           number each name of a file on its own
//        c. a plain rename of the new file over name [placed]
//        d. the check as in 4: the private name still basis.file (where its number shows it),
//           basis.file holding basis.text: the private name goes, go to 5. Else the private
//           name goes back over name while name still is the new file [swapping_back]; a
//           writer caught by the lease is then waited out with basis.file still open (on sshfs
//           and encfs its hidden name is that writer's way in): changed, or failed when the new
//           file was written to meanwhile or the writer outlasts the wait; the private name
//           then keeps what the other writer left
//        The link refused, by any error (no hard links, ERANGE, EIO): the look of 2 again, with
//        the bytes at name and in basis.file compared to basis.text (else changed), then a plain
//        rename; a rename by another writer between that look and it is replaced unseen; go to 5
//      Where the file system gives no status or bytes of a file no longer named (securefs,
//      rclone), a check of it is refused: it is made through the private name where there is
//      one, and is no failure where there is none
//   4. the check after the exchange [placed]: the file now under the temporary name is
//      basis.file, still holding exactly basis.text (proven by its lease where it can be), its
//      lease unbroken (no opener for writing waits to write it)?
//      - yes: it is removed
//      - no: the swap-back: while name still is the new file, exchange again [swapping_back]
//        and make sure the temporary name got the new file back, else exchange once more
//        [swapping_back] so the file that slipped in keeps name. Swapped back with the new
//        file unwritten: changed; else failed, and what the temporary name holds that is not
//        the new file is moved to a recovery name
//   5. the directory sync [directory_sync]; a file system that cannot sync one is no error
//                                                                       else failed, bytes at name
//   6. the late look: a write already under way at the exchange (the file opened before it, as
//      `>>` does) may land in basis.file only now. Still basis.text (or no basis file; or its
//      lease, held since the read, still unbroken where it proves the file unchanged): placed.
//      Else its content is read into written and basis becomes the file just placed:
//      written_since; the read failing: failed, bytes at name. A file system that gives no bytes
//      of the replaced file leaves nothing to look at: placed.
//
// What it leaves: changed, nothing at name changed; placed and written_since, bytes at name;
// failed, name unchanged, or, when the failure came after the exchange (steps 4 to 6), the bytes
// whole at name. The new file never outlives the call under its temporary name; a swap-back that
// fails leaves what was displaced under a recovery name (temporary_file.h), never removed. The
// fallback's private name outlives the call only when its put-back fails (it then holds the other
// writer's work) or the run is killed between its link and its removal. Before step 3 the basis is
// marked with what it holds, or the run record gets its names (own_files.h), so that the scan of
// a later run removes what a killed run left only while it still holds that.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/profile/lease.h"
#include "platform/posix/unique_fd.h"

// What an edit was computed from, and what the file at the name must still be for the edit to
// take its place: the file as opened (none when there was no file), the lease on it while read
// through that descriptor, its status then, its bytes.
struct basis {
    unique_fd file;
    read_lease lease;
    struct stat status {};
    std::string text;
};

enum class look {
    read,    // basis holds the file now at name, or no file when there is none
    raced,   // the name changed between the look and the open: look again
    failed,  // not a regular file, read-only (no write bit), or an error
};

// Opens and reads the file now at name in dir into b. Only a regular file is ever opened (a
// device or a FIFO could block or act on being opened), and only one with a write bit (none for
// anyone is the read-only attribute, which binds root too) that the caller may write. It is
// opened read-only and leased (lease.h): while another program has it open for writing the
// read waits for it to close, within the run's wait, and fails once that is spent.
look read_basis(int dir, const std::string& name, basis& b);

enum class swap_result {
    placed,         // bytes are at name, and what they replaced was the basis, unchanged
    changed,        // name was no longer the basis, and nothing was changed
    written_since,  // bytes are at name, but the file they replaced was written to at the
                    // exchange: written holds what it holds now, basis is the file placed
    failed,         // see above: name unchanged, or bytes whole at name
};

// The protocol above. On written_since bytes moves into basis.text; otherwise it stays.
swap_result compare_and_swap(int dir, const std::string& name, basis& b, std::string& bytes, std::string& written);

// The plain rename, where the file system has neither the exchange nor hard links: the look once
// more, by the bytes at the name too, since some file systems give nothing of a file once it is
// replaced and rclone numbers a name, not a file; then the rename. A rename by another writer
// between that look and the rename is replaced unseen.
//
//   the name is the basis, holding its bytes?                       no: changed
//   its lease broken where the replaced file gives no bytes         changed
//   the basis let go where open files are refused                   its lease broken: changed
//   rename [placing]                                                done; else failed (place)
//
// A broken lease is no change where the replaced file can be read: the late look (step 5) waits
// for its breaker and carries over what it wrote.
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"

outcome place_by_rename(placing& p) {
    if (!name_is_basis(p.dir, p.name, p.b) || compare_named(p.dir, p.name, p.b.text) != content::same ||
        compare_content(p.b.file.get(), p.b.text) == content::differs ||
        (p.b.lease.broken() && !p.r.fs.replaced_readable)) {
        return changed;
    }
    return let_basis_go(p, false) ? rename_into_place(p) : changed;
}

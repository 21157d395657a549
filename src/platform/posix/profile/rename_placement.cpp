// The plain rename, where the file system has neither the exchange nor hard links: the look once
// more, by the bytes at the name too, since some file systems give nothing of a file once it is
// replaced and rclone numbers a name, not a file; then the rename. A rename by another writer
// between that look and the rename is replaced unseen.
//
//   the name is the basis, holding its bytes, its lease unbroken?   no: changed
//   rename                                                          done; else failed (exchange)
#include <fcntl.h>
#include <stdio.h>

#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"

placement_result place_by_rename(const placing& p) {
    if (!is_at(p.dir, p.name, p.b.file.get()) || compare_named(p.dir, p.name, p.b.text) != content::same ||
        compare_content(p.b.file.get(), p.b.text) == content::differs || p.b.lease.broken()) {
        return placement_result::changed;
    }
    return renameat(p.dir, p.file.name().c_str(), p.dir, p.name.c_str()) == 0
               ? placement_result::done
               : failing(failed_step::exchange, placement_result::failed);
}

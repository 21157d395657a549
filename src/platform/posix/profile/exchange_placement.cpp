// The exchange: the new file and the basis trade names atomically, so the replaced file is in
// hand under the temporary name to be checked, and given its name back when it was written to.
//
//   exchange [placing]               done; unsupported: the link placement; else failed (exchange)
//   [exchanged] the check: the temporary name holds the basis, unchanged, its lease unbroken?
//     yes                            the basis's temporary name goes: done
//     no: swap back [swapping_back]  the new file unwritten: changed; written to: failed (check)
//     the swap-back refused          what the temporary name holds is kept: failed (swap_back)
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/unsupported.h"
#include "platform/posix/profile/writer_hooks.h"

int rename_at(int dir, const std::string& from, const std::string& to, unsigned flags, bool swapping_back) {
    const int injected = at_moment(swapping_back ? writer_moment::swapping_back : writer_moment::placing);
    if (injected != 0) {
        errno = injected;
        return -1;
    }
    return renameat2(dir, from.c_str(), dir, to.c_str(), flags);
}

namespace {

// The new file, now at name, trades places again with what it displaced, only while name still is
// that file; a file another writer put there since stays.
bool swap_back(int dir, const std::string& name, const temporary_file& file) {
    if (!is_at(dir, name, file.fd()) || rename_at(dir, file.name(), name, RENAME_EXCHANGE, true) != 0) {
        return false;
    }
    if (is_at(dir, file.name(), file.fd())) return true;
    // One slipped in between the look and the exchange: its file goes straight back.
    std::ignore = rename_at(dir, file.name(), name, RENAME_EXCHANGE, true);
    return false;
}

}  // namespace

placement_result place_by_exchange(const placing& p) {
    if (rename_at(p.dir, p.file.name(), p.name, RENAME_EXCHANGE, false) != 0) {
        return unsupported(errno) ? placement_result::unsupported
                                  : failing(failed_step::exchange, placement_result::failed);
    }
    at_moment(writer_moment::exchanged);
    // The exchange is atomic, so another writer's rename since the look shows here, and a write to
    // the basis since then in its descriptor.
    struct stat displaced {};
    if (fstatat(p.dir, p.file.name().c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(displaced, p.b.status) || !basis_unchanged(p.b) || p.b.lease.broken()) {
        if (!swap_back(p.dir, p.name, p.file)) {
            // Not this run's old version: never removed.
            p.file.keep_replaced();
            return failing(failed_step::swap_back, placement_result::failed);
        }
        // A write to the new file while it had the name (opened by name after the exchange)
        // cannot be carried over.
        return holds(p.file.fd(), p.bytes) ? placement_result::changed
                                           : failing(failed_step::check, placement_result::failed);
    }
    // The basis, checked: should its removal fail, its mark or record lets a later run's scan
    // remove it.
    std::ignore = unlinkat(p.dir, p.file.name().c_str(), 0);
    return placement_result::done;
}

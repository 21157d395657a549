// The exchange: the new file and the basis trade names atomically, so the replaced file is in
// hand under the temporary name to be checked, and given its name back when it was written to.
//
//   exchange [placing]               done; refused: learned, the next placement; else failed
//                                    (place)
//   [placed] the check: the temporary name holds the basis, unchanged, its lease unbroken?
//     yes                            the basis's temporary name goes: done
//     the basis, its lease broken    its writers waited out, its bytes read, its temporary name
//                                    goes: written_since
//     no: swap back [swapping_back]  the new file unwritten: changed; written to: failed (check)
//     the swap-back refused          what the temporary name holds is kept: failed (swap_back)
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/system_calls.h"

namespace {

// An exchange that gives a displaced file its place back, at the swapping_back moment.
bool exchange_back(int dir, const std::string& from, const std::string& to) {
    return rename_file(dir, from, to, RENAME_EXCHANGE, at_moment(writer_moment::swapping_back)) == 0;
}

// The new file, now at name, trades places again with what it displaced, only while name still is
// that file; a file another writer put there since stays.
bool swap_back(int dir, const std::string& name, const new_file& file) {
    if (!is_at(dir, name, file.fd()) || !exchange_back(dir, file.name(), name)) return false;
    if (is_at(dir, file.name(), file.fd())) return true;
    // One slipped in between the look and the exchange: its file goes straight back.
    std::ignore = exchange_back(dir, file.name(), name);
    return false;
}

}  // namespace

outcome place_by_exchange(placing& p) {
    if (rename_file(p.dir, p.file.name(), p.name, RENAME_EXCHANGE, p.injected) != 0) {
        const int error = errno;
        if (!learn(p.r.fs, feature::exchange, error)) learn_busy(p, error);
        return failed_at(failed_step::place);
    }
    std::ignore = at_moment(writer_moment::placed);
    // The exchange is atomic, so another writer's rename since the look shows here, and a write to
    // the basis since then in its descriptor.
    struct stat displaced {};
    const bool replaced_basis =
        fstatat(p.dir, p.file.name().c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 && same_file(displaced, p.b.status);
    // One look at the lease: unbroken where it is the whole truth, the basis is unchanged.
    const bool broken = p.b.lease.broken();
    if (!replaced_basis || broken || !(p.b.lease.proving() || holds(p.b.file.get(), p.b.text))) {
        // A writer on its way into the basis (its lease broke): it is waited for, what it left is
        // carried over, and the new file keeps the name.
        if (replaced_basis && outwait_and_read(p.r, p.dir, p.b, p.file.name(), p.carried)) {
            p.basis_unnamed = unlinkat(p.dir, p.file.name().c_str(), 0) == 0 && displaced.st_nlink == 1;
            return written_since;
        }
        if (!swap_back(p.dir, p.name, p.file)) {
            // Not this run's old version: never removed.
            p.file.keep_replaced();
            return failed_at(failed_step::swap_back);
        }
        // A write to the new file while it had the name (opened by name after the exchange)
        // cannot be carried over.
        return holds(p.file.fd(), p.bytes) ? changed : failed_at(failed_step::check);
    }
    // The basis, checked: should its removal fail, its mark or record lets a later run's scan
    // remove it. Its status at the look tells whether another name of it is left.
    p.basis_unnamed = unlinkat(p.dir, p.file.name().c_str(), 0) == 0 && displaced.st_nlink == 1;
    return done;
}

// Where the settings file is itself a mount point (a file bound over its name, as a container's
// volume of one file is), no rename can replace it: every one answers EBUSY. Its bytes are
// rewritten in place instead, as careful editors do, guarded by a synced copy of the old file
// beside it, which the next run's scan puts back should the rewrite be cut short (leftovers.h).
//
//   the guard: the basis's bytes in a new file, synced, named    refused: failed (place)
//   the name still is the basis?                                 no: changed, the guard goes
//   [placing] the bytes written over the file's, the rest cut,   refused: failed (place), the
//   synced                                                       guard stays for the next run
//   the guard goes, the directory synced                         done
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/system_calls.h"
#include "platform/posix/write_all.h"

namespace {

// The guard: a copy of text, synced, under the guard's name, marked or recorded as a basis of
// the run's holding text; its status in status. False when it cannot be made whole.
bool make_guard(placing& p, struct stat& status) {
    new_file copy;
    if (!copy.create(p.r, p.dir, p.name) || !copy.fill(p.b.text, &p.b.status)) return false;
    // Its mark becomes the basis's before it has the guard's name, so that it is proven by its
    // bytes under either name, whenever the run is killed.
    if (!mark_basis(p.r, copy.fd(), p.b.text)) {
        record_own_name(p.r, p.dir, p.name, guard_name(p.name), record_kind::basis, p.b.text);
    }
    lock_live(copy.fd(), LOCK_SH);
    if (fstat(copy.fd(), &status) != 0) return false;
    if (rename_without_replacing(p.r.fs, p.dir, copy.name(), guard_name(p.name)).is != outcome::done) return false;
    std::ignore = copy.take(true);
    return fsync(p.dir) == 0 || no_sync_here(errno);
}

}  // namespace

bool rewrite_in_place(int dir, const std::string& name, const struct stat& file, const std::string& bytes) {
    const unique_fd named(openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!named || fstat(named.get(), &opened) != 0 || !same_file(opened, file)) return false;
    std::size_t put = 0;
    for (std::size_t at = 0; at < bytes.size(); at += put) {
        const ssize_t got = pwrite(named.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            put = 0;
            continue;
        }
        if (got <= 0) return false;
        put = static_cast<std::size_t>(got);
    }
    return ftruncate(named.get(), static_cast<off_t>(bytes.size())) == 0 && fsync(named.get()) == 0;
}

outcome place_in_place(placing& p) {
    struct stat guard {};
    if (!make_guard(p, guard)) return failed_at(failed_step::place);
    const auto drop_guard = [&] {
        remove_if_same(p.dir, guard_name(p.name), guard);
        forget_record(p.r, p.dir, p.name, guard_name(p.name));
    };
    if (!name_is_basis(p.dir, p.name, p.b)) {
        drop_guard();
        return changed;
    }
    // Its own open for writing would break the lease and wait on it.
    p.b.lease.release();
    if (p.injected != 0 || !rewrite_in_place(p.dir, p.name, p.b.status, p.bytes)) {
        // What the file holds now is unknown: the guard stays for the next run to put back.
        return failed_at(failed_step::place);
    }
    drop_guard();
    // The basis is the file rewritten: what it holds now is the edit, and the new file goes.
    p.b.text = p.bytes;
    p.file.discard();
    return done;
}

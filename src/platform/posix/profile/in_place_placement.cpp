// Where the settings file is itself a mount point (a file bound over its name, as a container's
// volume of one file is), no rename can replace it: every one answers EBUSY; where files are sent
// late (davfs2), no file the run makes can be renamed until it is sent. Its bytes are rewritten in
// place instead, as careful editors do, guarded by a synced copy of the old file beside it, which
// the next run's scan puts back should the rewrite be cut short (leftovers.h).
//
//   the guard: the basis's bytes in a new file under a new guard    refused: failed (place)
//   name, which carries their digest, synced
//   the name still is the basis, holding its bytes?                 no: changed, the guard goes
//   its lease broken: its writer waited out                         changed, the guard goes
//   [placing] the bytes written over the file's, the rest cut,      no longer the basis: changed,
//   synced                                                          the guard goes; refused: failed
//                                                                   (place), the guard stays for
//                                                                   the next run, and the run stops
//   the guard goes, the directory synced                            done
//
// Where files are sent late and the name is missing, the file is made at the name itself.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/system_calls.h"
#include "platform/posix/write_all.h"

namespace {

bool synced(int fd) { return fsync(fd) == 0 || no_sync_here(errno); }

// The guard: a copy of the basis, synced, under a guard name of its own, whose digest proves it
// without a mark or a record; made as a new file and moved there whole, so that no guard is ever
// cut short, except where files are sent late: none can be moved there, and it is made at the
// guard's name (a run killed as it writes it leaves one cut short, which stays). Its name in
// guard, its status in status, its descriptor, which holds its live lock, in held. False when it
// cannot be made whole.
bool make_guard(placing& p, std::string& guard, struct stat& status, unique_fd& held) {
    guard = random_guard_name(p.name, digest_of(p.b.text));
    if (p.r.fs.late_sends) {
        held.reset(openat(p.dir, guard.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!held) return false;
        lock_live(held.get());
        if (fstat(held.get(), &status) == 0 && write_all(held.get(), p.b.text.data(), p.b.text.size()) &&
            synced(held.get()) && synced(p.dir)) {
            return true;
        }
        held.reset();
        std::ignore = remove_if_same(p.dir, guard, status);
        return false;
    }
    new_file copy;
    if (!copy.create(p.r, p.dir, p.name) || !copy.fill(p.b.text, &p.b.status) ||
        rename_without_replacing(p.r.fs, p.dir, copy.name(), guard).is != outcome::done) {
        return false;
    }
    held = copy.take();
    return fstat(held.get(), &status) == 0 && synced(p.dir);
}

}  // namespace

outcome rewrite_in_place(int dir, const std::string& name, const struct stat& file, const std::string& bytes) {
    const unique_fd named(openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!named || fstat(named.get(), &opened) != 0 || !same_file(opened, file)) return changed;
    std::size_t put = 0;
    for (std::size_t at = 0; at < bytes.size(); at += put) {
        const ssize_t got = pwrite(named.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            put = 0;
            continue;
        }
        if (got <= 0) return failed_at(failed_step::place);
        put = static_cast<std::size_t>(got);
    }
    if (ftruncate(named.get(), static_cast<off_t>(bytes.size())) != 0 || fsync(named.get()) != 0) {
        return failed_at(failed_step::place);
    }
    return done;
}

outcome place_in_place(placing& p) {
    std::string guard;
    struct stat status {};
    unique_fd held;
    if (!make_guard(p, guard, status, held)) return failed_at(failed_step::place);
    const auto drop_guard = [&] {
        held.reset();
        std::ignore = remove_if_same(p.dir, guard, status);
    };
    // The look once more, by the bytes at the name too, where the lease does not see every writer.
    if (!name_is_basis(p.dir, p.name, p.b) || compare_named(p.dir, p.name, p.b.text) != content::same) {
        drop_guard();
        return changed;
    }
    // A writer waiting in its open on the lease writes once it is given up, and the rewrite would
    // write over it: the call gives way, and reads again once that writer is done.
    if (p.b.lease.broken()) {
        drop_guard();
        return p.b.lease.outwait_writers(p.r) ? changed : failed_at(failed_step::place);
    }
    // Its own open for writing would break the lease and wait on it.
    p.b.lease.release();
    const outcome rewritten =
        p.injected != 0 ? failed_at(failed_step::place) : rewrite_in_place(p.dir, p.name, p.b.status, p.bytes);
    // What the file holds after a failed write is unknown: the guard stays for the next run to put
    // back, and the run stops, so no later call writes over the file the guard is to replace.
    // Another file at the name was not written to at all.
    if (rewritten.is == outcome::failed) {
        p.r.stopped = true;
        return rewritten;
    }
    drop_guard();
    if (rewritten.is == outcome::changed) return changed;
    std::ignore = at_moment(writer_moment::placed);
    // The basis is the file rewritten: what it holds now is the edit, and the new file goes.
    p.b.text = p.bytes;
    p.file.discard();
    return done;
}

outcome place_made_at_name(placing& p) {
    if (p.injected != 0) return failed_at(failed_step::place);
    // Made for its owner to read and write whatever the umask, as a new file is (new_file.h).
    const unique_fd made(openat(p.dir, p.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!made) return errno == EEXIST ? changed : failed_at(failed_step::place);
    struct stat status {};
    if (fstat(made.get(), &status) != 0) return failed_at(failed_step::place);
    constexpr mode_t owners = S_IRUSR | S_IWUSR;
    if ((status.st_mode & owners) != owners && p.r.fs.modes) {
        std::ignore = fchmod(made.get(), (status.st_mode & 07777) | owners);
    }
    if (!write_all(made.get(), p.bytes.data(), p.bytes.size()) || !synced(made.get())) {
        // Nothing was at the name: the file cut short goes again.
        std::ignore = remove_if_same(p.dir, p.name, status);
        return failed_at(failed_step::place);
    }
    p.file.discard();
    return done;
}

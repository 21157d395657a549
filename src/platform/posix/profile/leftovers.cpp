#include "platform/posix/profile/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/listing.h"
#include "platform/posix/profile/new_file.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/unique_fd.h"

namespace {

// What becomes of a file of the program's naming.
enum class leftover { stays, removed, kept, put_back };

// Decides of each file of dir of the program's naming for name (its private names, and with
// temporaries its temporary names too), regular and the caller's: decide(entry, fd, opened,
// temporary) with it opened read-only, opened its status, temporary true for a temporary name.
// What it decided is done once the file is closed again (SMB refuses to move or remove an open
// file), while the name still is the file looked at. The walk stops at the first put-back, and
// says whether there was one.
template <typename Decide>
bool walk_own_names(run_state& r, int dir, const std::string& name, bool temporaries, Decide decide) {
    unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listing.get()), closedir);
    if (entries == nullptr) return false;
    listing.release();  // the listing's own now
    const std::string stem = temporary_stem(name);
    const std::string link_stem = private_name_stem(name);
    while (const dirent* entry = readdir(entries.get())) {
        const bool temporary = temporaries && is_temporary_name(entry->d_name, stem);
        if (!temporary && !is_random_name(entry->d_name, link_stem, "")) continue;
        struct stat named {};
        if (fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != geteuid()) {
            continue;
        }
        unique_fd fd = open_to_read(dir, entry->d_name);
        struct stat opened {};
        if (!fd || fstat(fd.get(), &opened) != 0 || !same_file(opened, named)) continue;
        const leftover decided = decide(entry->d_name, fd.get(), opened, temporary);
        fd.reset();
        // The name must still be the file looked at, or another file took it meanwhile.
        struct stat now {};
        if (decided == leftover::stays || fstatat(dir, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(opened, now)) {
            continue;
        }
        // Each once the file is closed: the walk's own close, or another process's, may still be
        // on its way to an SMB server. One that cannot be moved or removed in the run's wait is
        // tried again by the next run.
        switch (decided) {
        case leftover::stays: break;
        case leftover::removed: std::ignore = remove_once_closed(r, dir, entry->d_name, &opened); break;
        case leftover::kept:
            std::ignore = once_closed(r, [&] { return keep_under_recovery_name(r.fs, dir, entry->d_name, name); });
            break;
        case leftover::put_back: {
            // Never over a file another program has made at the name meanwhile.
            outcome moved = changed;
            std::ignore = once_closed(r, [&] {
                moved = rename_without_replacing(r.fs, dir, entry->d_name, name);
                return moved.is != outcome::failed;
            });
            if (moved.is == outcome::done) return true;
            break;
        }
        }
    }
    return false;
}

}  // namespace

bool keep_bytes(run_state& r, int dir, const std::string& name, const std::string& bytes, const struct stat* like) {
    r.stopped = true;
    new_file file;
    if (!file.create(r, dir, name) || !file.fill(bytes, like)) return false;
    const std::string from = file.name();
    // Unmarked under its temporary name, and recorded as holding no basis of the run's: should
    // the move fail, the next run's scan keeps it.
    const unique_fd kept = file.take();
    record_own_name(r, dir, name, from, record_kind::basis, "");
    return keep_under_recovery_name(r.fs, dir, from, name) && fsync(dir) == 0;
}

bool put_back_private_name(run_state& r, int dir, const std::string& name) {
    struct stat named {};
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
    // Where a rename over a file removes it first, the new file of a run stopped in between is the
    // only file of the name.
    const bool new_files = r.fs.replace_removes_first;
    return walk_own_names(
        r, dir, name, new_files, [&](const char* entry, int fd, const struct stat& opened, bool temporary) {
            const bool proven =
                temporary ? is_proven_whole_new_file(dir, name, entry, fd) : is_proven_basis(dir, name, entry, fd);
            return proven && maker_gone(dir, name, entry, fd, opened) ? leftover::put_back : leftover::stays;
        });
}

namespace {

// A run killed while it rewrote the file in place (in_place_placement.cpp) left the old file's
// copy, its guard, and maybe a file cut short: the guard's bytes go back into the file, in place,
// and the guard goes. Only a guard of the caller's that holds the bytes its name's digest says and
// no live run holds; any other stays.
void put_back_guard(run_state& r, int dir, const std::string& name, const char* guard) {
    const std::string digest = guard_digest(guard, name);
    unique_fd fd = open_to_read(dir, guard);
    struct stat status {};
    std::string old;
    if (digest.empty() || !fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid()) {
        return;
    }
    const bool locked = flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (locked || !read_whole(fd.get(), old) || digest_of(old) != digest) return;
    fd.reset();
    // Only a file still mounted at its name, or where files are sent late, was rewritten in place;
    // one no longer mounted may hold what was written to it since: the guard is kept beside it
    // instead, never put back.
    if (!r.fs.late_sends && !is_mount_point(dir, name)) {
        std::ignore = once_closed(r, [&] { return keep_under_recovery_name(r.fs, dir, guard, name); });
        return;
    }
    const unique_fd settings = open_to_read(dir, name.c_str());
    struct stat file {};
    if (!settings || fstat(settings.get(), &file) != 0 || !S_ISREG(file.st_mode)) return;
    if (!holds(settings.get(), old) && rewrite_in_place(dir, name, file, old).is != outcome::done) return;
    std::ignore = remove_once_closed(r, dir, guard, &status);
}

// Each guard beside name, put back.
void put_back_guards(run_state& r, int dir, const std::string& name) {
    const std::string stem = guard_stem(name);
    const std::vector<std::string> guards =
        names_in(dir, [&](const char* entry) { return std::strncmp(entry, stem.c_str(), stem.size()) == 0; });
    for (const std::string& guard : guards) put_back_guard(r, dir, name, guard.c_str());
}

}  // namespace

void clear_leftovers(run_state& r, int dir, const std::string& name) {
    put_back_guards(r, dir, name);
    // A run stopped while its file stood only under its private name: the file goes back first.
    std::ignore = put_back_private_name(r, dir, name);
    std::ignore =
        walk_own_names(r, dir, name, true, [&](const char* entry, int fd, const struct stat& opened, bool temporary) {
            // A live run's: it holds its lock, or it is not provably gone (on another machine,
            // whose locks are not seen here, or where the file system has no locks). Either may be
            // at work on it: it stays untouched.
            const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (locked || !maker_gone(dir, name, entry, fd, opened)) return leftover::stays;
            // The run's own: its new file, a basis holding exactly what was recorded for it, or an
            // empty file, which holds nothing of anyone's. Anything else may hold another program's
            // work: written to after the run's mark or record.
            const bool own =
                (temporary && has_new_file_mark(fd)) || opened.st_size == 0 || is_proven_own(dir, name, entry, fd);
            return own ? leftover::removed : leftover::kept;
        });
    clear_record(r, dir, name);
    // A run killed between marking the basis and the exchange leaves the mark on the file itself.
    const unique_fd settings = open_to_read(dir, name.c_str());
    struct stat status {};
    if (settings && fstat(settings.get(), &status) == 0 && S_ISREG(status.st_mode) && has_mark(settings.get())) {
        remove_mark(settings.get());
    }
}

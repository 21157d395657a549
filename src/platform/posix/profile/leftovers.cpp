#include "platform/posix/profile/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <tuple>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/new_file.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/unique_fd.h"

namespace {

// Calls visit(entry, fd, named, temporary) for each file of dir of the program's naming for name
// (its private names, and with temporaries its temporary names too), regular, the caller's,
// opened read-only: named is its status as listed, temporary true for a temporary name. Stops
// when visit returns false.
template <typename Visit>
void walk_own_names(int dir, const std::string& name, bool temporaries, Visit visit) {
    unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listing.get()), closedir);
    if (entries == nullptr) return;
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
        const unique_fd fd = open_to_read(dir, entry->d_name);
        if (!fd) continue;
        if (!visit(entry->d_name, fd.get(), named, temporary)) return;
    }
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
    bool back = false;
    walk_own_names(dir, name, false, [&](const char* entry, int fd, const struct stat&, bool) {
        if (!is_proven_basis(dir, name, entry, fd)) return true;
        // Never over a file another program has made at the name meanwhile.
        back = rename_without_replacing(r.fs, dir, entry, name).is == outcome::done;
        return false;
    });
    return back;
}

void clear_leftovers(run_state& r, int dir, const std::string& name) {
    // A run stopped while its file stood only under its private name: the file goes back first.
    std::ignore = put_back_private_name(r, dir, name);
    walk_own_names(dir, name, true, [&](const char* entry, int fd, const struct stat& named, bool temporary) {
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !same_file(opened, named) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return true;
        }
        // The run's own: its new file, a basis holding exactly what was recorded for it, or an
        // empty file, which holds nothing of anyone's.
        const bool own =
            (temporary && has_new_file_mark(fd)) || opened.st_size == 0 || is_proven_own(dir, name, entry, fd);
        // The name must still be the file looked at, or another file took it meanwhile.
        struct stat now {};
        if (fstatat(dir, entry, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, now)) return true;
        if (own) {
            // One that cannot be removed now is tried again by the next run.
            std::ignore = unlinkat(dir, entry, 0);
        } else {
            // What may hold another program's work: written to after the run's mark or record.
            std::ignore = keep_under_recovery_name(r.fs, dir, entry, name);
        }
        return true;
    });
    clear_record(r, dir, name);
    // A run killed between marking the basis and the exchange leaves the mark on the file itself.
    const unique_fd settings = open_to_read(dir, name.c_str());
    struct stat status {};
    if (settings && fstat(settings.get(), &status) == 0 && S_ISREG(status.st_mode) && has_mark(settings.get())) {
        remove_mark(settings.get());
    }
}

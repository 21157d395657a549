#include "platform/posix/profile/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/unsupported.h"
#include "platform/posix/write_all.h"

namespace {

constexpr char temporary_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temporary_random = 6;
constexpr char temporary_suffix[] = ".tmp";
constexpr char program_part[] = ".orthoshim-init-";
// NAME_MAX less the program's part, the random letters, the suffix and the leading dot.
constexpr std::size_t max_temporary_stem =
    255 - 1 - (sizeof program_part - 1) - temporary_random - (sizeof temporary_suffix - 1);
constexpr std::size_t max_recovery_stem = 255 - 26;  // ".kept-" + 16 bytes of time + "-" + 3 digits
constexpr int max_name_tries = 100;

// The mark of a temporary file of this program: no other program sets it.
constexpr char mark_name[] = "user.orthoshim-init";
constexpr char mark_value[] = "temporary";
constexpr std::size_t mark_size = sizeof mark_value - 1;

// Set once the process found or kept a displaced file; for the rest of the process.
bool displaced_kept = false;

bool is_temporary_name(const char* name, const std::string& stem) {
    const std::size_t length = std::strlen(name);
    const std::size_t suffix = sizeof temporary_suffix - 1;
    if (length != stem.size() + temporary_random + suffix || stem.compare(0, stem.size(), name, stem.size()) != 0 ||
        std::strcmp(name + length - suffix, temporary_suffix) != 0) {
        return false;
    }
    for (const char* c = name + stem.size(); c != name + length - suffix; ++c) {
        if (std::strchr(temporary_letters, *c) == nullptr) return false;
    }
    return true;
}

std::string random_name(const std::string& stem) {
    return stem + random_letters() + temporary_suffix;
}

// Nothing made in an append-only or immutable directory can be renamed or removed again.
bool can_remove_in(int dir) {
    int flags = 0;
    return ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 || (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

// Gives fd the owner and group of replaced as far as the caller may. Only a privileged writer
// may give a file away, and only a member of the group keep it; short of that the file is the
// caller's, as any replacement by rename makes it, and that is no failure.
void keep_owner(int fd, const struct stat& created, const struct stat& replaced) {
    if ((created.st_uid != replaced.st_uid || created.st_gid != replaced.st_gid) &&
        fchown(fd, replaced.st_uid, replaced.st_gid) != 0 && created.st_gid != replaced.st_gid) {
        std::ignore = fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    }
}

// After fchmod failed: the file system keeps no modes when it refuses or cannot set one, the mode
// reads back as it was, and it gave the file a mode of its own at creation (an execute bit, which
// a file created asking for 0666 never has where modes are kept, as exFAT and FAT show 0777/0755).
bool keeps_no_modes(int fd, const struct stat& before) {
    const int error = errno;
    struct stat after {};
    return (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) && fstat(fd, &after) == 0 &&
           (after.st_mode & 07777) == (before.st_mode & 07777) && (before.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Moves from in dir to a free recovery name for name, never over another file.
bool move_to_recovery(int dir, const std::string& from, const std::string& name) {
    displaced_kept = true;
    for (int attempt = 1; attempt <= max_name_tries; ++attempt) {
        const std::string to = recovery_name(name, attempt);
        if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) continue;
        if (!unsupported(errno)) return false;
        // Without an atomic no-replace: only a name that is free now, which no one else makes.
        struct stat taken {};
        if (fstatat(dir, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
        return errno == ENOENT && renameat(dir, from.c_str(), dir, to.c_str()) == 0;
    }
    return false;
}

}  // namespace

std::string random_letters() {
    std::string letters;
    for (std::size_t i = 0; i < temporary_random; ++i) {
        letters += temporary_letters[arc4random_uniform(sizeof temporary_letters - 1)];
    }
    return letters;
}

std::string temporary_stem(const std::string& name) {
    return "." + name.substr(0, max_temporary_stem) + program_part;
}

std::string recovery_name(const std::string& name, int attempt) {
    const time_t now = time(nullptr);
    struct tm utc {};
    char stamp[32] = "";
    if (gmtime_r(&now, &utc) != nullptr) std::ignore = strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string kept = name.substr(0, max_recovery_stem) + ".kept-" + stamp;
    if (attempt > 1) kept += "-" + std::to_string(attempt);
    return kept;
}

void mark_held(int fd, int how) {
    std::ignore = flock(fd, how | LOCK_NB);
}

void mark_own(int fd) {
    std::ignore = fsetxattr(fd, mark_name, mark_value, mark_size, 0);
}

bool temporary_file::create(int dir, const std::string& stem) {
    dir_ = dir;
    stem_ = stem;
    if (!can_remove_in(dir)) {
        errno = EPERM;
        return false;
    }
    // Unnamed, a file a killed run leaves is gone with it.
    fd_.reset(openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666));
    if (!fd_) return create_named();
    unnamed_ = true;
    mark_own(fd_.get());
    mark_held(fd_.get(), LOCK_EX);
    return true;
}

bool temporary_file::create_named() {
    fd_.reset();
    unnamed_ = false;
    for (int tries = 0; tries < max_name_tries; ++tries) {
        name_ = random_name(stem_);
        fd_.reset(openat(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd_) {
            mark_own(fd_.get());
            mark_held(fd_.get(), LOCK_EX);
            return true;
        }
        if (errno != EEXIST) break;
    }
    name_.clear();
    return false;
}

bool temporary_file::give_name() {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int tries = 0; tries < max_name_tries; ++tries) {
        name_ = random_name(stem_);
        // The descriptor itself needs a privilege on older kernels; its /proc link does not.
        if (linkat(fd_.get(), "", dir_, name_.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST && linkat(AT_FDCWD, by_descriptor.c_str(), dir_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) break;
    }
    name_.clear();
    return false;
}

bool temporary_file::fill(const std::string& bytes, const struct stat* replaced) {
    if (!write_all(fd_.get(), bytes.data(), bytes.size())) return false;
    struct stat created {};
    if (fstat(fd_.get(), &created) != 0) return false;
    mode_t mode = (created.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (replaced != nullptr) {
        // Owner first: changing it may clear set-id bits that the mode then restores.
        keep_owner(fd_.get(), created, *replaced);
        if (fstat(fd_.get(), &created) != 0) return false;
        mode = replaced->st_mode & 07777;
    }
    if (mode != (created.st_mode & 07777) && fchmod(fd_.get(), mode) != 0 && !keeps_no_modes(fd_.get(), created)) {
        return false;
    }
    if (fsync(fd_.get()) != 0) return false;
    if (!unnamed_ || give_name()) return true;
    // No way to name it here (no /proc): the same again as a named file.
    return create_named() && fill(bytes, replaced);
}

unique_fd temporary_file::take() {
    std::ignore = fremovexattr(fd_.get(), mark_name);
    return std::move(fd_);
}

void temporary_file::discard() {
    if (!fd_) return;
    struct stat named {};
    struct stat opened {};
    if (!name_.empty() && fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(fd_.get(), &opened) == 0 && same_file(named, opened)) {
        // Closed first: a file system that writes a file back when it is closed (rclone without its
        // cache) would bring a removed one back. Should the removal fail, the file is a leftover
        // that a later run's scan removes.
        fd_.reset();
        std::ignore = unlinkat(dir_, name_.c_str(), 0);
    }
    fd_.reset();
}

void temporary_file::keep_displaced(const std::string& settings_name) {
    struct stat named {};
    struct stat opened {};
    if (name_.empty() || fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        (fd_ && fstat(fd_.get(), &opened) == 0 && same_file(named, opened))) {
        return;
    }
    // Should the move fail it stays, unmarked, and the next run's scan keeps it.
    std::ignore = move_to_recovery(dir_, name_, settings_name);
}

void remove_stale_temporaries(int dir, const std::string& name) {
    unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listing.get()), closedir);
    if (entries == nullptr) return;
    listing.release();  // the listing's own now
    const std::string stem = temporary_stem(name);
    while (const dirent* entry = readdir(entries.get())) {
        if (!is_temporary_name(entry->d_name, stem)) continue;
        struct stat named {};
        if (fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != geteuid()) {
            continue;
        }
        const unique_fd fd(openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) continue;
        struct stat opened {};
        if (fstat(fd.get(), &opened) != 0 || !same_file(opened, named) || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        char mark[mark_size + 1];
        const ssize_t got = fgetxattr(fd.get(), mark_name, mark, sizeof mark);
        // The name must still be the file looked at, or another file took it meanwhile.
        if (fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named)) continue;
        if (got == static_cast<ssize_t>(mark_size) && std::memcmp(mark, mark_value, mark_size) == 0) {
            // One that cannot be removed now is tried again by the next run.
            std::ignore = unlinkat(dir, entry->d_name, 0);
        } else if (flistxattr(fd.get(), nullptr, 0) >= 0) {
            // Marks work here (FUSE answers EOPNOTSUPP for a missing one, so the list tells) and
            // this one has none: what a killed run displaced.
            std::ignore = move_to_recovery(dir, entry->d_name, name);
        }
        // Else the file system keeps no marks: nothing here is provably a leftover, so it stays.
    }
}

bool displaced_file_kept() {
    return displaced_kept;
}

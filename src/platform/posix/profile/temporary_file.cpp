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

#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/unsupported.h"
#include "platform/posix/write_all.h"

namespace {

constexpr char temporary_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temporary_random = 6;
constexpr char temporary_suffix[] = ".tmp";
constexpr char program_part[] = ".orthoshim-init-";
constexpr char link_part[] = "link-";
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

// True for prefix + 6 random letters + suffix.
bool is_random_name(const char* name, const std::string& prefix, const char* suffix) {
    const std::size_t length = std::strlen(name);
    const std::size_t suffix_length = std::strlen(suffix);
    if (length != prefix.size() + temporary_random + suffix_length ||
        prefix.compare(0, prefix.size(), name, prefix.size()) != 0 ||
        std::strcmp(name + length - suffix_length, suffix) != 0) {
        return false;
    }
    for (const char* c = name + prefix.size(); c != name + length - suffix_length; ++c) {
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

std::string private_link_stem(const std::string& name) {
    return temporary_stem(name) + link_part;
}

bool mark_own(int fd) {
    return fsetxattr(fd, mark_name, mark_value, mark_size, 0) == 0;
}

bool temporary_file::create(int dir, const std::string& name) {
    dir_ = dir;
    settings_name_ = name;
    stem_ = temporary_stem(name);
    if (!can_remove_in(dir)) {
        errno = EPERM;
        return false;
    }
    // Unnamed, a file a killed run leaves is gone with it.
    fd_.reset(openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666));
    if (!fd_) return create_named();
    unnamed_ = true;
    marked_ = mark_own(fd_.get());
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
            mark_held(fd_.get(), LOCK_EX);
            // Made here by this call, so its own whatever it holds, until a basis may stand there.
            marked_ = mark_own(fd_.get());
            if (!marked_) record_own_name(dir_, settings_name_, name_, record_kind::made, "");
            return true;
        }
        if (errno != EEXIST) break;
    }
    name_.clear();
    return false;
}

bool temporary_file::give_name(const std::string& bytes) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int tries = 0; tries < max_name_tries; ++tries) {
        name_ = random_name(stem_);
        // The name may turn out taken, so only these bytes are recorded as the run's.
        if (!marked_) record_own_name(dir_, settings_name_, name_, record_kind::new_file, bytes);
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
    if (!unnamed_ || give_name(bytes)) return true;
    // No way to name it here (no /proc): the same again as a named file.
    return create_named() && fill(bytes, replaced);
}

temporary_file::~temporary_file() {
    discard();
    if (dir_ >= 0) forget_record(dir_, settings_name_, name_);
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

void temporary_file::keep_displaced() {
    struct stat named {};
    struct stat opened {};
    if (name_.empty() || fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        (fd_ && fstat(fd_.get(), &opened) == 0 && same_file(named, opened))) {
        return;
    }
    // Should the move fail it stays, unproven, and the next run's scan keeps it.
    displaced_kept = true;
    std::ignore = move_to_recovery(dir_, name_, settings_name_);
}

bool keep_bytes(int dir, const std::string& name, const std::string& bytes, const struct stat* like) {
    displaced_kept = true;
    temporary_file file;
    if (!file.create(dir, name) || !file.fill(bytes, like)) return false;
    const std::string from = file.name();
    // Unmarked under its temporary name, and recorded as holding no basis of the run's: should
    // the move fail, the next run's scan keeps it.
    const unique_fd kept = file.take();
    record_own_name(dir, name, from, record_kind::basis, "");
    return move_to_recovery(dir, from, name) && fsync(dir) == 0;
}

bool put_back_private_name(int dir, const std::string& name) {
    struct stat named {};
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
    unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listing.get()), closedir);
    if (entries == nullptr) return false;
    listing.release();  // the listing's own now
    const std::string link_stem = private_link_stem(name);
    while (const dirent* entry = readdir(entries.get())) {
        if (!is_random_name(entry->d_name, link_stem, "")) continue;
        struct stat status {};
        if (fstatat(dir, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != geteuid()) {
            continue;
        }
        const unique_fd fd(openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd || !is_proven_basis(dir, name, entry->d_name, fd.get())) continue;
        // Never over a file another program has made at the name meanwhile.
        if (renameat2(dir, entry->d_name, dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (!unsupported(errno)) return false;
        if (linkat(dir, entry->d_name, dir, name.c_str(), 0) == 0) {
            std::ignore = unlinkat(dir, entry->d_name, 0);
            return true;
        }
        if (errno == EEXIST) return false;
        // Neither: only while the name is still free.
        if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
        return renameat(dir, entry->d_name, dir, name.c_str()) == 0;
    }
    return false;
}

void remove_stale_temporaries(int dir, const std::string& name) {
    // A run stopped while its file stood only under its private name: the file goes back first.
    std::ignore = put_back_private_name(dir, name);
    unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listing.get()), closedir);
    if (entries == nullptr) return;
    listing.release();  // the listing's own now
    const std::string stem = temporary_stem(name);
    const std::string link_stem = private_link_stem(name);
    while (const dirent* entry = readdir(entries.get())) {
        const bool temporary = is_random_name(entry->d_name, stem, temporary_suffix);
        if (!temporary && !is_random_name(entry->d_name, link_stem, "")) continue;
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
        const bool new_file = temporary && got == static_cast<ssize_t>(mark_size) && std::memcmp(mark, mark_value, mark_size) == 0;
        // The run's own: its new file, a basis holding exactly what was recorded for it, or an
        // empty file, which holds nothing of anyone's.
        const bool own = new_file || opened.st_size == 0 || is_proven_own(dir, name, entry->d_name, fd.get());
        // The name must still be the file looked at, or another file took it meanwhile.
        if (fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named)) continue;
        if (own) {
            // One that cannot be removed now is tried again by the next run.
            std::ignore = unlinkat(dir, entry->d_name, 0);
        } else {
            // What may hold another program's work: written to after the run's mark or record.
            std::ignore = move_to_recovery(dir, entry->d_name, name);
        }
    }
    clear_record(dir, name);
    // A run killed between marking the basis and the exchange leaves the mark on the file itself.
    const unique_fd settings(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    char mark[1];
    if (settings && fstat(settings.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        (fgetxattr(settings.get(), mark_name, mark, 0) > 0 || errno == ERANGE)) {
        remove_mark(settings.get());
    }
}

bool displaced_file_kept() {
    return displaced_kept;
}

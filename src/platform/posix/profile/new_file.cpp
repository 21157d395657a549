#include "platform/posix/profile/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/posix/profile/basis.h"
#include "platform/posix/profile/carry.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/write_all.h"

namespace {

// Gives fd the owner and group of replaced as far as the caller may. Only a privileged writer
// may give a file away, and only a member of the group keep it; short of that the file is the
// caller's, as any replacement by rename makes it, and that is no failure. True when it asked.
bool keep_owner(int fd, const struct stat& created, const struct stat& replaced) {
    if (created.st_uid == replaced.st_uid && created.st_gid == replaced.st_gid) return false;
    if (fchown(fd, replaced.st_uid, replaced.st_gid) != 0 && created.st_gid != replaced.st_gid) {
        std::ignore = fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    }
    return true;
}

// After fchmod failed with error: the file system keeps no modes when the mode reads back as it
// was, it gave the file a mode of its own at creation (an execute bit, which a file created asking
// for 0666 never has where modes are kept, as exFAT and FAT show 0777/0755), and it refused
// (learned: no mode is asked of it again).
bool keeps_no_modes(file_system& fs, int fd, const struct stat& before, int error) {
    struct stat after {};
    return fstat(fd, &after) == 0 && (after.st_mode & 07777) == (before.st_mode & 07777) &&
           (before.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && learn(fs, feature::modes, error);
}

}  // namespace

bool new_file::create(run_state& r, int dir, const std::string& name) {
    run_ = &r;
    dir_ = dir;
    settings_name_ = name;
    stem_ = temporary_stem(name);
    // Nothing made in an append-only or immutable directory can be renamed or removed again.
    if (!r.fs.removable) {
        errno = EPERM;
        return false;
    }
    // Unnamed, a file a killed run leaves is gone with it.
    if (!r.fs.unnamed_files) return create_named();
    fd_.reset(openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666));
    if (!fd_) {
        std::ignore = learn(r.fs, feature::unnamed_files, errno);
        return create_named();
    }
    unnamed_ = true;
    marked_ = mark_new_file(r, fd_.get());
    // Its live lock waits for the descriptor it keeps once filled (fill): no one sees it before.
    return true;
}

bool new_file::create_named() {
    fd_.reset();
    unnamed_ = false;
    for (int tries = 0; tries < max_name_tries; ++tries) {
        name_ = random_temporary_name(stem_);
        fd_.reset(openat(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd_) {
            lock_live(fd_.get());
            // Made here by this call, so its own whatever it holds, until a basis may stand there.
            marked_ = mark_new_file(*run_, fd_.get());
            if (!marked_) record_own_name(*run_, dir_, settings_name_, name_, record_kind::made, "");
            return true;
        }
        if (errno != EEXIST) break;
    }
    name_.clear();
    return false;
}

bool new_file::give_name(const std::string& bytes) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int tries = 0; tries < max_name_tries; ++tries) {
        name_ = random_temporary_name(stem_);
        // The name may turn out taken, so only these bytes are recorded as the run's.
        if (!marked_) record_own_name(*run_, dir_, settings_name_, name_, record_kind::new_file, bytes);
        // The descriptor itself needs a privilege on older kernels; its /proc link does not.
        if (linkat(fd_.get(), "", dir_, name_.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST && linkat(AT_FDCWD, by_descriptor.c_str(), dir_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) {
            std::ignore = learn(run_->fs, feature::unnamed_files, errno);
            break;
        }
    }
    name_.clear();
    return false;
}

bool new_file::fill(const std::string& bytes, const struct stat* replaced) {
    if (!write_all(fd_.get(), bytes.data(), bytes.size())) return false;
    struct stat created {};
    if (fstat(fd_.get(), &created) != 0) return false;
    mode_t mode = (created.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (replaced != nullptr) {
        // Owner first: changing it may clear set-id bits that the mode then restores.
        if (keep_owner(fd_.get(), created, *replaced) && fstat(fd_.get(), &created) != 0) return false;
        mode = replaced->st_mode & 07777;
    }
    if (run_->fs.modes && mode != (created.st_mode & 07777) && fchmod(fd_.get(), mode) != 0 &&
        !keeps_no_modes(run_->fs, fd_.get(), created, errno)) {
        return false;
    }
    if (fsync(fd_.get()) != 0) return false;
    made_ = created;
    if (unnamed_) {
        // Leased before it has a name, so the next call may take it unread (carry.h), through the
        // descriptor it then keeps, which takes the live lock before the file has a name.
        leased_from_birth_ = lease_from_birth(*run_, fd_);
        lock_live(fd_.get());
    }
    if (!unnamed_ || give_name(bytes)) return true;
    leased_from_birth_ = false;
    // No way to name it here (no /proc): the same again as a named file.
    return create_named() && fill(bytes, replaced);
}

bool new_file::append(const std::string& more) {
    // Its own lease would break on the open below.
    if (!fd_ || leased_from_birth_) return false;
    // Through a descriptor of its own: the one kept may be read-only (a lease from birth refused).
    const unique_fd writing(
        open(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!writing || fstat(writing.get(), &status) != 0 || status.st_size != made_.st_size) return false;
    return write_all(writing.get(), more.data(), more.size()) && fstat(fd_.get(), &made_) == 0;
}

bool new_file::sync() { return fd_ && fsync(fd_.get()) == 0; }

new_file::~new_file() {
    discard();
    if (run_ != nullptr) forget_record(*run_, dir_, settings_name_, name_);
}

unique_fd new_file::take(bool keep_mark) {
    let_go_ = {};
    if (fd_ && !keep_mark) remove_mark(fd_.get());
    return std::move(fd_);
}

void new_file::let_go() {
    if (fd_ && fstat(fd_.get(), &let_go_) == 0) fd_.reset();
}

void new_file::discard() {
    // Closed first: a file system that writes a file back when it is closed (rclone without its
    // cache) would bring a removed one back.
    if (fd_ && !name_.empty() && is_at(dir_, name_, fd_.get())) let_go();
    fd_.reset();
    // Should the removal fail, the file is a leftover that a later run's scan removes.
    if (let_go_.st_nlink != 0 && !name_.empty()) std::ignore = remove_once_closed(*run_, dir_, name_, &let_go_);
    let_go_ = {};
}

void new_file::keep_replaced() {
    struct stat named {};
    if (name_.empty() || fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        (fd_ && is_at(dir_, name_, fd_.get())) || (!fd_ && let_go_.st_nlink != 0 && same_file(named, let_go_))) {
        return;
    }
    // Should the move fail it stays, unproven, and the next run's scan keeps it.
    run_->stopped = true;
    std::ignore = keep_under_recovery_name(run_->fs, dir_, name_, settings_name_);
}

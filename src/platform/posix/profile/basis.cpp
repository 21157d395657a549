#include "platform/posix/profile/basis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/profile/carry.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"

namespace {

constexpr mode_t any_write = S_IWUSR | S_IWGRP | S_IWOTH;

// True when the caller may write the file open at fd (read-only). Where the kernel cannot ask
// by descriptor (file_system.h), the same question goes through the descriptor's name in /proc
// to access(), which asks with the real ids: the program is never set-id, so they are its
// effective ones.
bool may_write(file_system& fs, int fd) {
    if (fs.access_by_descriptor) {
        if (faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
        if (!learn(fs, feature::access_by_descriptor, errno)) return false;
    }
    const std::string by_name = "/proc/self/fd/" + std::to_string(fd);
    return access(by_name.c_str(), W_OK) == 0;
}

}  // namespace

bool same_size(const basis& b) {
    struct stat now {};
    return fstat(b.file.get(), &now) == 0 && static_cast<std::size_t>(now.st_size) == b.text.size();
}

bool appended(const std::string& text, const std::string& now) {
    return !text.empty() && now.size() > text.size() && now.compare(0, text.size(), text) == 0;
}

bool outwait_and_read(run_state& r, int dir, basis& b, const std::string& other_name, std::string& carried) {
    if (!b.lease.broken() || !b.lease.outwait_writers(r)) return false;
    if (read_whole(b.file.get(), carried)) return true;
    const unique_fd named = open_to_read(dir, other_name.c_str());
    return named && read_whole(named.get(), carried);
}

bool is_at(int dir, const std::string& name, int fd) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(opened, named);
}

bool name_is_basis(int dir, const std::string& name, const basis& b) {
    if (b.file) return is_at(dir, name, b.file.get());
    struct stat named {};
    return fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, b.status);
}

outcome read_basis(run_state& r, int dir, const std::string& name, basis& b, const struct stat* seen) {
    b.lease.release();
    b.file.reset();
    b.exists = false;
    b.carried = false;
    b.text.clear();
    // The file the last call placed, if any: this read's to take, else it goes as the read returns.
    unique_fd carried = std::move(r.carry.file);
    constexpr outcome unreadable = failed_at(failed_step::read);
    struct stat named {};
    if (seen != nullptr) {
        if (seen->st_mode == 0) return done;
        named = *seen;
    } else if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? done : unreadable;
    }
    if (!S_ISREG(named.st_mode) || (named.st_mode & any_write) == 0) return unreadable;
    // The file the last call placed, still at the name with the size it left (the name's status is
    // its inode's wherever a file is carried): it holds those bytes while its lease from birth is
    // unbroken, which the placement's look asks (carry.h). Its owner as made may write it; another
    // is asked.
    if (seen != nullptr && carried && r.left_known && same_file(named, r.carry.status) &&
        static_cast<std::size_t>(named.st_size) == r.left_text.size()) {
        if (((named.st_uid == r.carry.status.st_uid && (named.st_mode & S_IWUSR) != 0) ||
             may_write(r.fs, carried.get())) &&
            lease_as_basis(carried.get())) {
            b.file = std::move(carried);
            b.status = named;
            b.lease.adopt(b.file.get(), r.fs.lease_sees_every_writer);
            b.text.swap(r.left_text);
            r.left_known = false;
            b.exists = true;
            b.carried = true;
            return done;
        }
    }
    b.file = open_to_read(dir, name.c_str());
    if (!b.file) return errno == ENOENT ? changed : unreadable;
    if (fstat(b.file.get(), &b.status) != 0) return unreadable;
    if (!same_file(b.status, named)) return changed;
    // Read-only, so the lease can be had; whether the caller may write it is asked of the kernel.
    if ((b.status.st_mode & any_write) == 0 || !may_write(r.fs, b.file.get())) return unreadable;
    const outcome leased = b.lease.take(r, b.file.get(), dir, name, b.status);
    if (leased.is != outcome::done) return leased;
    if (!read_all(b.file.get(), static_cast<std::size_t>(b.status.st_size), b.text)) return unreadable;
    b.exists = true;
    // Where open files are refused (SMB), another program's rename over the file would fail while
    // the run holds it: nothing is held past the read there, and the checks go by name.
    if (r.fs.open_files_refused) {
        b.lease.release();
        b.file.reset();
    }
    return done;
}

#include "platform/posix/profile/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "platform/posix/profile/same_file.h"
#include "platform/posix/write_all.h"

namespace {

constexpr char temporary_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temporary_random = 6;
constexpr std::size_t max_temporary_stem = 240;
constexpr int max_name_tries = 100;

bool is_temporary_name(const char* name, const std::string& stem) {
    if (std::strlen(name) != stem.size() + temporary_random || stem.compare(0, stem.size(), name, stem.size()) != 0) {
        return false;
    }
    for (const char* c = name + stem.size(); *c != '\0'; ++c) {
        if (std::strchr(temporary_letters, *c) == nullptr) return false;
    }
    return true;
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

}  // namespace

std::string temporary_stem(const std::string& name) {
    return "." + name.substr(0, max_temporary_stem) + ".";
}

void mark_held(int fd, int how) {
    std::ignore = flock(fd, how | LOCK_NB);
}

bool temporary_file::create(int dir, const std::string& stem) {
    dir_ = dir;
    for (int tries = 0; tries < max_name_tries; ++tries) {
        name_ = stem;
        for (std::size_t i = 0; i < temporary_random; ++i) {
            name_ += temporary_letters[arc4random_uniform(sizeof temporary_letters - 1)];
        }
        fd_.reset(openat(dir, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd_) {
            mark_held(fd_.get(), LOCK_EX);
            return true;
        }
        if (errno != EEXIST) return false;
    }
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
        mode = replaced->st_mode & 07777;
    }
    if ((mode != (created.st_mode & 07777) || replaced != nullptr) && fchmod(fd_.get(), mode) != 0) return false;
    return fsync(fd_.get()) == 0;
}

void temporary_file::discard() {
    if (!fd_) return;
    struct stat named {};
    struct stat opened {};
    if (fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd_.get(), &opened) == 0 &&
        same_file(named, opened)) {
        // Should the removal fail, the file is a leftover that a later run's scan removes.
        std::ignore = unlinkat(dir_, name_.c_str(), 0);
    }
    fd_.reset();
}

void remove_stale_temporaries(int dir, const std::string& stem) {
    unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listing.get()), closedir);
    if (entries == nullptr) return;
    listing.release();  // the listing's own now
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
        if (fstat(fd.get(), &opened) == 0 && same_file(opened, named) && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // One that cannot be removed now is tried again by the next run.
            std::ignore = unlinkat(dir, entry->d_name, 0);
        }
    }
}

// WritePrivateProfileStringA: read the file, edit its text, replace it atomically.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/posix/profile_text.h"
#include "platform/posix/write_all.h"
#include "platform/services.h"

namespace {

constexpr int max_links = 40;
constexpr std::size_t max_link_length = std::size_t{1} << 16;
constexpr std::size_t read_chunk = std::size_t{1} << 20;

// The text of the file this process last read or wrote, and which file on disk held it then.
struct cached_file {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;  // no program can set it, unlike the modification time
    std::string text;
    std::string spare;  // a buffer of an earlier call, reused so big files do not fragment the heap
};

// Set on first use and kept for the process: a plain pointer, so nothing runs before main.
cached_file* last_file = nullptr;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when status is the file the cache was taken from, unchanged since: any write by anyone
// gives the file a new change time, even when it puts the modification time back, and a
// replacement gives it a new inode.
bool cache_holds(const struct stat& status) {
    return last_file != nullptr && last_file->device == status.st_dev &&
           last_file->inode == status.st_ino && last_file->size == status.st_size &&
           same_time(last_file->modified, status.st_mtim) && same_time(last_file->changed, status.st_ctim);
}

void remember(const struct stat& status, std::string& text) {
    if (last_file == nullptr) last_file = new cached_file{};
    last_file->device = status.st_dev;
    last_file->inode = status.st_ino;
    last_file->size = status.st_size;
    last_file->modified = status.st_mtim;
    last_file->changed = status.st_ctim;
    last_file->text.swap(text);
}

// Keeps the larger of buffer and the spare for the next call's result.
void keep_spare(std::string& buffer) {
    if (last_file != nullptr && buffer.capacity() > last_file->spare.capacity()) {
        last_file->spare.swap(buffer);
    }
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that path names after following symbolic links of its last component; it may be
// missing. False on a loop or an unreadable link.
bool resolve_links(std::string path, std::string& real) {
    for (int hops = 0; hops <= max_links; ++hops) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) return false;
            real = path;
            return true;
        }
        if (!S_ISLNK(status.st_mode)) {
            real = path;
            return true;
        }
        // A link's size may be reported as 0: grow until the target fits.
        std::string target(static_cast<std::size_t>(status.st_size) + 64, '\0');
        for (;;) {
            const ssize_t length = readlink(path.c_str(), &target[0], target.size());
            if (length <= 0) return false;
            if (static_cast<std::size_t>(length) < target.size()) {
                target.resize(static_cast<std::size_t>(length));
                break;
            }
            if (target.size() >= max_link_length) return false;
            target.resize(target.size() * 2);
        }
        path = target[0] == '/' ? target : directory_of(path) + "/" + target;
    }
    return false;
}

bool read_all(int fd, std::size_t size_hint, std::string& text) {
    // One spare byte lets the final read see the end without growing the buffer.
    text.assign(size_hint + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == text.size()) text.resize(text.size() + std::max(text.size(), read_chunk));
        const ssize_t got = read(fd, &text[length], text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    text.resize(length);
    return true;
}

// Writes text to the new file fd, with the old file's mode and owner when there was one.
bool fill_new_file(int fd, const std::string& text, const struct stat* old) {
    if (!write_all(fd, text.data(), text.size())) return false;
    if (old != nullptr) {
        struct stat created {};
        if (fstat(fd, &created) != 0) return false;
        // Owner first: changing it may clear set-id bits that the mode then restores.
        if ((created.st_uid != old->st_uid || created.st_gid != old->st_gid) &&
            fchown(fd, old->st_uid, old->st_gid) != 0) {
            // Only a privileged writer may give a file away; the file stays ours then.
        }
        if (fchmod(fd, old->st_mode & 07777) != 0) return false;
    }
    return fsync(fd) == 0;
}

// Replaces base in the directory dir with text, through a temporary file beside it; written is
// the new file's status once it is in place (the rename itself gives it a new change time).
bool replace_file(int dir, const std::string& base, const std::string& text,
                  const struct stat* old, struct stat& written) {
    // Deterministic: only one writer at a time holds the directory's lock, so a leftover is stale.
    const std::string temporary = "." + base + ".new";
    struct stat stale {};
    if (fstatat(dir, temporary.c_str(), &stale, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(stale.st_mode) || S_ISLNK(stale.st_mode))) {
        unlinkat(dir, temporary.c_str(), 0);
    }
    const int fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd < 0) return false;
    struct stat created {};
    bool ok = fill_new_file(fd, text, old) && fstat(fd, &created) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(dir, temporary.c_str(), dir, base.c_str()) == 0;
    if (!ok) {
        unlinkat(dir, temporary.c_str(), 0);
        return false;
    }
    // The new file is in place; a directory that cannot be synced does not undo that.
    fsync(dir);
    // A file that is no longer ours by now gets a size no file has, so the cache never holds it.
    if (fstatat(dir, base.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0 ||
        written.st_dev != created.st_dev || written.st_ino != created.st_ino) {
        written.st_size = -1;
    }
    return true;
}

// Under the directory's lock: read, edit, replace.
bool update_file(int dir, const std::string& base, LPCSTR section, LPCSTR key, LPCSTR value) {
    const int fd = openat(dir, base.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) return false;
    const bool existed = fd >= 0;
    std::string read_text;
    const std::string* before = &read_text;
    struct stat old {};
    if (existed) {
        // No write bit for anyone is the read-only attribute: it binds root too.
        bool ok = fstat(fd, &old) == 0 && S_ISREG(old.st_mode) &&
                  (old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
        if (ok && cache_holds(old)) {
            before = &last_file->text;
        } else {
            ok = ok && read_all(fd, static_cast<std::size_t>(old.st_size), read_text);
        }
        close(fd);
        if (!ok) return false;
    }
    std::string after;
    if (last_file != nullptr) after.swap(last_file->spare);
    bool ok = apply_profile_call(*before, section, key, value, after);
    if (ok && after == *before) {
        if (existed && before == &read_text) remember(old, read_text);
    } else if (ok) {
        struct stat written {};
        ok = replace_file(dir, base, after, existed ? &old : nullptr, written);
        if (ok) remember(written, after);  // after now holds the text before
    }
    keep_spare(after);
    keep_spare(read_text);
    return ok;
}

}  // namespace

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    if (section == nullptr || file == nullptr) return 0;
    std::string path;
    if (!resolve_links(native_path(file), path)) return 0;
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return 0;
    const int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    // Writers of one directory take turns; where locks are not supported they go on without.
    int locked;
    do {
        locked = flock(dir, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    const bool ok = update_file(dir, base, section, key, value);
    close(dir);  // releases the lock
    return ok ? 1 : 0;
}

#include "platform/posix/profile/basis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"

namespace {

constexpr std::size_t read_chunk = std::size_t{1} << 20;
constexpr mode_t any_write = S_IWUSR | S_IWGRP | S_IWOTH;

// True when the caller may write the file open at fd (read-only). Kernels before 5.8 have no
// faccessat2, and glibc's fallback refuses AT_EMPTY_PATH; a container's seccomp filter may refuse
// the call too. The same question then goes through the descriptor's name in /proc to access(),
// which asks with the real ids: the program is never set-id, so they are its effective ones.
bool may_write(int fd) {
    if (faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return false;
    const std::string by_name = "/proc/self/fd/" + std::to_string(fd);
    return access(by_name.c_str(), W_OK) == 0;
}

}  // namespace

bool read_all(int fd, std::size_t size_hint, std::string& text) {
    // A sparse file can claim more than any string holds: it cannot be read whole.
    if (size_hint >= text.max_size() - 1) return false;
    // One spare byte lets the final read see the end without growing the buffer.
    text.assign(size_hint + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == text.size()) text.resize(text.size() + std::max(text.size(), read_chunk));
        const ssize_t got = pread(fd, &text[length], text.size() - length, static_cast<off_t>(length));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    text.resize(length);
    return true;
}

bool read_whole(int fd, std::string& text) {
    struct stat status {};
    return fstat(fd, &status) == 0 && read_all(fd, static_cast<std::size_t>(status.st_size), text);
}

unique_fd open_to_read(int dir, const char* name) {
    return unique_fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

content compare_content(int fd, const std::string& text) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return content::refused;
    if (static_cast<std::size_t>(status.st_size) != text.size()) return content::differs;
    char chunk[1 << 16];
    std::size_t at = 0;
    for (;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return content::refused;
        if (got == 0) return at == text.size() ? content::same : content::differs;
        const auto length = static_cast<std::size_t>(got);
        if (length > text.size() - at || std::memcmp(chunk, text.data() + at, length) != 0) return content::differs;
        at += length;
    }
}

content compare_named(int dir, const std::string& name, const std::string& text) {
    const unique_fd named = open_to_read(dir, name.c_str());
    return named ? compare_content(named.get(), text) : content::refused;
}

bool same_size(const basis& b) {
    struct stat now {};
    return fstat(b.file.get(), &now) == 0 && static_cast<std::size_t>(now.st_size) == b.text.size();
}

bool basis_unchanged(const basis& b) { return b.lease.proves_unchanged() ? same_size(b) : holds(b.file.get(), b.text); }

bool outwait_and_read(int dir, basis& b, const std::string& other_name, std::string& written) {
    if (!b.lease.broken() || !b.lease.outwait_writers()) return false;
    if (read_whole(b.file.get(), written)) return true;
    const unique_fd named = open_to_read(dir, other_name.c_str());
    return named && read_whole(named.get(), written);
}

bool is_at(int dir, const std::string& name, int fd) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(opened, named);
}

look read_basis(int dir, const std::string& name, basis& b) {
    b.lease.release();
    b.file.reset();
    b.text.clear();
    struct stat named {};
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? look::read : failing(failed_step::read, look::failed);
    }
    if (!S_ISREG(named.st_mode) || (named.st_mode & any_write) == 0) return failing(failed_step::read, look::failed);
    b.file = open_to_read(dir, name.c_str());
    if (!b.file) return errno == ENOENT ? look::changed : failing(failed_step::read, look::failed);
    if (fstat(b.file.get(), &b.status) != 0) return failing(failed_step::read, look::failed);
    if (!same_file(b.status, named)) return look::changed;
    // Read-only, so the lease can be had; whether the caller may write it is asked of the kernel.
    if ((b.status.st_mode & any_write) == 0 || !may_write(b.file.get()))
        return failing(failed_step::read, look::failed);
    switch (b.lease.take(b.file.get(), dir, name, b.status)) {
    case leased::busy: return failing(failed_step::busy, look::failed);
    case leased::changed: return look::changed;
    case leased::held:
    case leased::unavailable: break;
    }
    // What the file is once its writers are gone.
    if (fstat(b.file.get(), &b.status) != 0) return failing(failed_step::read, look::failed);
    return read_all(b.file.get(), static_cast<std::size_t>(b.status.st_size), b.text)
               ? look::read
               : failing(failed_step::read, look::failed);
}

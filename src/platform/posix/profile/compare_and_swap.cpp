#include "platform/posix/profile/compare_and_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/temporary_file.h"
#include "platform/posix/profile/writer_hooks.h"

namespace {

constexpr std::size_t read_chunk = std::size_t{1} << 20;
constexpr mode_t any_write = S_IWUSR | S_IWGRP | S_IWOTH;

// The whole content of fd from its start.
bool read_all(int fd, std::size_t size_hint, std::string& text) {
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

// True when fd holds exactly text now.
bool holds(int fd, const std::string& text) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != text.size()) return false;
    char chunk[1 << 16];
    std::size_t at = 0;
    for (;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0 && at == text.size();
        const auto length = static_cast<std::size_t>(got);
        if (length > text.size() - at || std::memcmp(chunk, text.data() + at, length) != 0) return false;
        at += length;
    }
}

// A rename at moment, which a test may make fail.
int rename_at(int dir, const std::string& from, const std::string& to, unsigned flags, writer_moment moment) {
    const int injected = at_moment(moment);
    if (injected != 0) {
        errno = injected;
        return -1;
    }
    return renameat2(dir, from.c_str(), dir, to.c_str(), flags);
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// The fallback where the file system has no atomic exchange or no-replace: a plain rename.
bool plain_rename(int dir, const temporary_file& file, const std::string& name) {
    return unsupported(errno) && renameat(dir, file.name().c_str(), dir, name.c_str()) == 0;
}

bool is_at(int dir, const std::string& name, int fd) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(opened, named);
}

// Step 4's swap-back: the new file, now at name, trades places again with what it displaced, only
// while name still is that file; a writer that replaced it since keeps its place.
bool swap_back(int dir, const std::string& name, const temporary_file& file) {
    if (!is_at(dir, name, file.fd()) ||
        rename_at(dir, file.name(), name, RENAME_EXCHANGE, writer_moment::swapping_back) != 0) {
        return false;
    }
    if (is_at(dir, file.name(), file.fd())) return true;
    // One slipped in between the look and the exchange: its file goes straight back.
    std::ignore = rename_at(dir, file.name(), name, RENAME_EXCHANGE, writer_moment::swapping_back);
    return false;
}

enum class exchange { done, changed, failed };

// Steps 2 to 4: the new file takes name, only while name still is b.
exchange put_in_place(int dir, const std::string& name, const basis& b, temporary_file& file,
                      const std::string& bytes) {
    at_moment(writer_moment::before_check);
    struct stat named {};
    const bool present = fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!b.file) {
        if (present || errno != ENOENT) return present ? exchange::changed : exchange::failed;
        if (rename_at(dir, file.name(), name, RENAME_NOREPLACE, writer_moment::placing) == 0) return exchange::done;
        if (errno == EEXIST) return exchange::changed;
        // Without an atomic no-replace, a file created since the look above is replaced unseen.
        return plain_rename(dir, file, name) ? exchange::done : exchange::failed;
    }
    struct stat now {};
    if (!present || !same_file(named, b.status) || fstat(b.file.get(), &now) != 0 ||
        static_cast<std::size_t>(now.st_size) != b.text.size() || b.lease.broken()) {
        return exchange::changed;
    }
    mark_held(b.file.get(), LOCK_SH);
    if (rename_at(dir, file.name(), name, RENAME_EXCHANGE, writer_moment::placing) != 0) {
        // Without the exchange, a rename by another writer since the look above is replaced unseen.
        return plain_rename(dir, file, name) ? exchange::done : exchange::failed;
    }
    at_moment(writer_moment::placed);
    // The exchange is atomic, so another writer's rename since the look above shows here, and a
    // write to the old file since then in its descriptor.
    struct stat displaced {};
    if (fstatat(dir, file.name().c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(displaced, b.status) ||
        !holds(b.file.get(), b.text) || b.lease.broken()) {
        if (!swap_back(dir, name, file)) {
            // Not this run's old version: never removed.
            file.keep_displaced(name);
            return exchange::failed;
        }
        // A write to the new file while it had the name (opened by name after the exchange)
        // cannot be carried over.
        return holds(file.fd(), bytes) ? exchange::changed : exchange::failed;
    }
    // The old file, checked: should its removal fail, the mark lets a later run's scan remove it.
    if (unlinkat(dir, file.name().c_str(), 0) != 0) mark_own(b.file.get());
    return exchange::done;
}

// Step 5: the directory sync, so the rename lasts.
bool sync_directory(int dir) {
    const int injected = at_moment(writer_moment::directory_sync);
    if (injected != 0) {
        errno = injected;
        return unsupported(injected);
    }
    return fsync(dir) == 0 || unsupported(errno);
}

}  // namespace

look read_basis(int dir, const std::string& name, basis& b) {
    b.lease.release();
    b.file.reset();
    b.text.clear();
    struct stat named {};
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? look::read : look::failed;
    }
    if (!S_ISREG(named.st_mode) || (named.st_mode & any_write) == 0) return look::failed;
    b.file.reset(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!b.file) return errno == ENOENT ? look::raced : look::failed;
    if (fstat(b.file.get(), &b.status) != 0) return look::failed;
    if (!same_file(b.status, named)) return look::raced;
    // Read-only, so the lease can be had; whether the caller may write it is asked of the kernel.
    if ((b.status.st_mode & any_write) == 0 ||
        faccessat(b.file.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
        return look::failed;
    }
    switch (b.lease.take(b.file.get(), dir, name, b.status)) {
    case leased::busy: return look::failed;
    case leased::moved: return look::raced;
    case leased::held:
    case leased::unavailable: break;
    }
    // What the file is once its writers are gone.
    if (fstat(b.file.get(), &b.status) != 0) return look::failed;
    return read_all(b.file.get(), static_cast<std::size_t>(b.status.st_size), b.text) ? look::read : look::failed;
}

swap_result compare_and_swap(int dir, const std::string& name, basis& b, std::string& bytes, std::string& written) {
    temporary_file file;
    if (!file.create(dir, temporary_stem(name)) || !file.fill(bytes, b.file ? &b.status : nullptr)) {
        return swap_result::failed;
    }
    switch (put_in_place(dir, name, b, file, bytes)) {
    case exchange::changed: return swap_result::changed;
    case exchange::failed: return swap_result::failed;
    case exchange::done: break;
    }
    unique_fd placed = file.take();
    if (!sync_directory(dir)) return swap_result::failed;
    if (!b.file || holds(b.file.get(), b.text)) return swap_result::placed;
    struct stat replaced {};
    if (fstat(b.file.get(), &replaced) != 0 ||
        !read_all(b.file.get(), static_cast<std::size_t>(replaced.st_size), written) ||
        fstat(placed.get(), &b.status) != 0) {
        return swap_result::failed;
    }
    b.lease.release();
    b.file = std::move(placed);
    b.text.swap(bytes);
    return swap_result::written_since;
}

// Reading a file's bytes: whole, by chunks, or against a text. The writer's only read loops.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/posix/unique_fd.h"

// The file at name in dir opened to read: no link followed at the name, no wait on a FIFO, never
// a controlling terminal.
unique_fd open_to_read(int dir, const char* name);

// The whole content of fd from its start into text; size_hint, its expected size. False on a
// read error, or for a size no string can hold (a sparse file can claim any).
bool read_all(int fd, std::size_t size_hint, std::string& text);
// The whole content of fd as it is now (read_all with its present size as the hint).
bool read_whole(int fd, std::string& text);

// Hands take(data, length) each chunk of fd from its start to its end, read into buffer; take
// returns false to stop there. False on a read error.
template <typename Take>
bool read_through(int fd, char* buffer, std::size_t size, Take take) {
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(fd, buffer, size, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0 || !take(buffer, static_cast<std::size_t>(got))) return true;
        at += got;
    }
}

// What a look at a file's bytes found. Some file systems give no status or bytes of a file no
// longer named (securefs: ENOENT from fstat, rclone: EIO or ENOENT from read): refused.
enum class content { same, differs, refused };

// What fd holds against text.
content compare_content(int fd, const std::string& text);
// What the file now at name holds against text; refused when it cannot be opened.
content compare_named(int dir, const std::string& name, const std::string& text);
// True when fd holds exactly text now.
inline bool holds(int fd, const std::string& text) { return compare_content(fd, text) == content::same; }

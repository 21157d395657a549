#include "platform/posix/profile/file_bytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t read_chunk = std::size_t{1} << 20;

}  // namespace

unique_fd open_to_read(int dir, const char* name) {
    return unique_fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool read_all(int fd, std::size_t size_hint, std::string& text) {
    if (size_hint >= text.max_size() - 1) return false;
    // One spare byte lets the final read see the end without growing the buffer; read in place,
    // since a call over a big file reads it whole every time.
    text.assign(size_hint + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == text.size()) text.resize(text.size() + std::max(text.size(), read_chunk));
        const std::size_t wanted = text.size() - length;
        const ssize_t got = pread(fd, &text[length], wanted, static_cast<off_t>(length));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        length += static_cast<std::size_t>(got);
        // A regular file reads short only at its end. Should a file system cut a read short
        // elsewhere, the text is shorter than the file and every check by size sees a change.
        if (static_cast<std::size_t>(got) < wanted) break;
    }
    text.resize(length);
    return true;
}

bool read_whole(int fd, std::string& text) {
    struct stat status {};
    return fstat(fd, &status) == 0 && read_all(fd, static_cast<std::size_t>(status.st_size), text);
}

content compare_content(int fd, const std::string& text) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return content::refused;
    if (static_cast<std::size_t>(status.st_size) != text.size()) return content::differs;
    char chunk[1 << 16];
    std::size_t at = 0;
    bool same = true;
    const bool read = read_through(fd, chunk, sizeof chunk, [&](const char* data, std::size_t length) {
        same = length <= text.size() - at && std::memcmp(data, text.data() + at, length) == 0;
        at += length;
        return same;
    });
    if (!read) return content::refused;
    return same && at == text.size() ? content::same : content::differs;
}

content compare_named(int dir, const std::string& name, const std::string& text) {
    const unique_fd named = open_to_read(dir, name.c_str());
    return named ? compare_content(named.get(), text) : content::refused;
}

#include "platform/posix/profile/own_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/write_all.h"

namespace {

// The one attribute name of the program's marks: no other program sets it.
constexpr char mark_name[] = "user.orthoshim-init";
constexpr char new_file_value[] = "temporary";
constexpr std::size_t new_file_size = sizeof new_file_value - 1;
constexpr char basis_word[] = "basis ";
constexpr std::size_t max_mark = 80;
constexpr char record_suffix[] = "lock";

// "<size> <32 hex digits>" of a content.
std::string describe(unsigned long long size, const XXH128_hash_t& digest) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu %016llx%016llx", size, static_cast<unsigned long long>(digest.high64),
                  static_cast<unsigned long long>(digest.low64));
    return text;
}

std::string describe_text(const std::string& text) {
    return describe(text.size(), XXH3_128bits(text.data(), text.size()));
}

// What the file open at fd holds now, described; "" when it cannot be read.
std::string describe_file(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return "";
    XXH3_state_t state;
    if (XXH3_128bits_reset(&state) != XXH_OK) return "";
    char chunk[1 << 16];
    unsigned long long at = 0;
    bool hashed = true;
    const bool read = read_through(fd, chunk, sizeof chunk, [&](const char* data, std::size_t length) {
        hashed = XXH3_128bits_update(&state, data, length) == XXH_OK;
        at += length;
        return hashed;
    });
    return read && hashed ? describe(at, XXH3_128bits_digest(&state)) : "";
}

std::string record_name(const std::string& name) { return temporary_stem(name) + record_suffix; }

// The record file for name, opened with flags, only while it is a regular file of the caller's
// with no other name: anyone else's is never read or written.
// Where the file system shows files as another's (a mount's fixed owner), one just made is
// removed again, and no record is kept there.
unique_fd open_record(int dir, const std::string& name, int flags) {
    const std::string path = record_name(name);
    constexpr int always = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_fd fd(openat(dir, path.c_str(), (flags & O_CREAT) != 0 ? flags | O_EXCL | always : flags | always, 0600));
    const bool made = static_cast<bool>(fd);
    if (!fd && (flags & O_CREAT) != 0 && errno == EEXIST)
        fd.reset(openat(dir, path.c_str(), (flags & ~O_CREAT) | always));
    struct stat status {};
    if (fd && (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
               status.st_nlink != 1)) {
        fd.reset();
        if (made && (flags & O_CREAT) != 0) std::ignore = unlinkat(dir, path.c_str(), 0);
    }
    return fd;
}

// The whole record, "" when there is none.
std::string record_text(int fd) {
    std::string text;
    return read_whole(fd, text) ? text : "";
}

// True when text is nothing but record lines (the last maybe torn): the program's own record.
bool is_record(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, 5, "made ") != 0 && text.compare(at, 4, "new ") != 0 &&
            text.compare(at, 6, "basis ") != 0) {
            return false;
        }
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return true;
}

struct record_line {
    record_kind kind;
    std::string content;  // "<size> <digest>"
};

// True when recorded, a name a record line was written for, is entry: the same name, or, where
// the file system lists names folded to lower case (securefs --normalization casefold), the same
// name but for case that still names the same file as entry. That file system numbers each
// spelling on its own, so the file is told by its status to the nanosecond instead.
bool names_entry(int dir, const std::string& recorded, const std::string& entry) {
    if (recorded == entry) return true;
    if (recorded.size() != entry.size() ||
        !std::equal(recorded.begin(), recorded.end(), entry.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
        return false;
    }
    struct stat by_record {};
    struct stat listed {};
    return fstatat(dir, recorded.c_str(), &by_record, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstatat(dir, entry.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0 && by_record.st_dev == listed.st_dev &&
           by_record.st_size == listed.st_size && by_record.st_mode == listed.st_mode &&
           by_record.st_mtim.tv_sec == listed.st_mtim.tv_sec && by_record.st_mtim.tv_nsec == listed.st_mtim.tv_nsec &&
           by_record.st_ctim.tv_sec == listed.st_ctim.tv_sec && by_record.st_ctim.tv_nsec == listed.st_ctim.tv_nsec;
}

// The lines recorded for entry, in the order written; a torn last line is left out.
std::vector<record_line> recorded(int dir, const std::string& name, const std::string& entry) {
    std::vector<record_line> lines;
    const unique_fd fd = open_record(dir, name, O_RDONLY);
    if (!fd) return lines;
    const std::string text = record_text(fd.get());
    if (!is_record(text)) return lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        // "<kind> <size> <digest> <entry>"
        const std::string line = text.substr(at, end - at);
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        const std::size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
        if (third == std::string::npos || !names_entry(dir, line.substr(third + 1), entry)) continue;
        const std::string kind = line.substr(0, first);
        const record_kind parsed = kind == "made"  ? record_kind::made
                                   : kind == "new" ? record_kind::new_file
                                                   : record_kind::basis;
        if (parsed == record_kind::basis && kind != "basis") continue;
        lines.push_back({parsed, line.substr(first + 1, third - first - 1)});
    }
    return lines;
}

// The program's mark on fd, "" when it carries none.
std::string mark_of(int fd) {
    char value[max_mark];
    const ssize_t got = fgetxattr(fd, mark_name, value, sizeof value);
    return got > 0 ? std::string(value, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

void lock_live(int fd, int how) { std::ignore = flock(fd, how | LOCK_NB); }

bool mark_new_file(file_system& fs, int fd) {
    if (!fs.marks) return false;
    if (fsetxattr(fd, mark_name, new_file_value, new_file_size, 0) == 0) return true;
    std::ignore = learn(fs, feature::marks, errno);
    return false;
}

bool has_new_file_mark(int fd) {
    char mark[new_file_size + 1];
    const ssize_t got = fgetxattr(fd, mark_name, mark, sizeof mark);
    return got == static_cast<ssize_t>(new_file_size) && std::memcmp(mark, new_file_value, new_file_size) == 0;
}

bool has_mark(int fd) {
    char mark[1];
    return fgetxattr(fd, mark_name, mark, 0) > 0 || errno == ERANGE;
}

bool mark_basis(file_system& fs, int fd, const std::string& text) {
    if (!fs.marks) return false;
    const std::string mark = basis_word + describe_text(text);
    if (fsetxattr(fd, mark_name, mark.data(), mark.size(), 0) == 0) return true;
    std::ignore = learn(fs, feature::marks, errno);
    return false;
}

void remove_mark(int fd) { std::ignore = fremovexattr(fd, mark_name); }

void record_own_name(run_state& r, int dir, const std::string& name, const std::string& entry, record_kind kind,
                     const std::string& text) {
    // Where the file system refused a line of a record (file_system.h), it refuses every such
    // line: the run writes only the first line of a new record.
    if (entry.find('\n') != std::string::npos) return;
    struct stat existing {};
    if (!r.fs.record_appends && fstatat(dir, record_name(name).c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return;
    const unique_fd fd = open_record(dir, name, O_RDWR | O_CREAT | O_APPEND);
    // A file of the record's name that holds anything else is not the program's to write.
    if (!fd || !is_record(record_text(fd.get()))) return;
    const char* word = kind == record_kind::made ? "made " : kind == record_kind::new_file ? "new " : "basis ";
    const std::string line = word + describe_text(text) + " " + entry + "\n";
    r.record_written = true;
    // One write: O_APPEND keeps a line whole, and a line torn by a crash is never read.
    if (write_all(fd.get(), line.data(), line.size())) {
        std::ignore = fdatasync(fd.get());
    } else {
        std::ignore = learn(r.fs, feature::record_appends, errno);
    }
}

namespace {

// The proof of entry, open at fd: a basis mark that matches its bytes, or, without any mark, a
// record line for it. A basis line or mark proves only the bytes it names; with any_own, so do the
// run's new_file lines, and a last line made proves the file whatever it holds.
bool proven(int dir, const std::string& name, const std::string& entry, int fd, bool any_own) {
    const std::string mark = mark_of(fd);
    if (mark.compare(0, sizeof basis_word - 1, basis_word) == 0) {
        return mark.substr(sizeof basis_word - 1) == describe_file(fd);
    }
    if (!mark.empty()) return false;
    const std::vector<record_line> lines = recorded(dir, name, entry);
    if (lines.empty()) return false;
    // Made by the run and no basis since: nothing of anyone else's. Once a basis may stand
    // there, only the recorded bytes are the run's.
    if (any_own && lines.back().kind == record_kind::made) return true;
    const std::string content = describe_file(fd);
    if (content.empty()) return false;
    return std::any_of(lines.begin(), lines.end(), [&](const record_line& line) {
        return line.content == content &&
               (line.kind == record_kind::basis || (any_own && line.kind == record_kind::new_file));
    });
}

}  // namespace

bool is_proven_basis(int dir, const std::string& name, const std::string& entry, int fd) {
    return proven(dir, name, entry, fd, false);
}

bool is_proven_own(int dir, const std::string& name, const std::string& entry, int fd) {
    return proven(dir, name, entry, fd, true);
}

namespace {

// Removes the record, only while what the name holds is one: a file of that name that holds
// anything else is not the program's to remove.
void remove_record(int dir, const std::string& name) {
    unique_fd fd = open_record(dir, name, O_RDONLY);
    struct stat status {};
    if (!fd || !is_record(record_text(fd.get())) || fstat(fd.get(), &status) != 0) return;
    fd.reset();
    remove_if_same(dir, record_name(name), status);
}

}  // namespace

void clear_record(run_state& r, int dir, const std::string& name) {
    remove_record(dir, name);
    r.record_written = false;
}

void forget_record(run_state& r, int dir, const std::string& name, const std::string& entry) {
    struct stat status {};
    if (!r.record_written || (!entry.empty() && fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)) return;
    clear_record(r, dir, name);
}

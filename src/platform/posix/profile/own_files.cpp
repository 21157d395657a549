#include "platform/posix/profile/own_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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
constexpr char basis_word[] = "basis ";
constexpr std::size_t max_mark = 160;
constexpr char record_suffix[] = "lock";

// How old a file of another machine's run, or of a run that named none, must be before it is
// taken for a leftover: far longer than any run lasts, its waits (run.h) all spent.
constexpr std::time_t left_for_seconds = 10 * 60;

// The first line of path, "" when it cannot be read.
std::string first_line(const char* path) {
    char line[128] = "";
    FILE* file = fopen(path, "re");
    if (file == nullptr) return "";
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (!read) return "";
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

// When process pid started, in clock ticks since boot (the 22nd field of its stat), "" when it
// cannot be told.
std::string start_of(long pid) {
    const std::string stat = first_line(("/proc/" + std::to_string(pid) + "/stat").c_str());
    // The name in parentheses may hold spaces: the fields are counted after its last ')'.
    std::size_t at = stat.rfind(')');
    for (int field = 2; at != std::string::npos && field < 22; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos) return "";
    const std::size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// "<boot id>:<pid>:<start>": this machine's boot, and a process in it.
std::string identity_of(long pid) {
    return first_line("/proc/sys/kernel/random/boot_id") + ":" + std::to_string(pid) + ":" + start_of(pid);
}

// True for "<boot id>:<pid>:<start>": hexadecimal digits and dashes, then digits, then digits.
bool is_identity(const std::string& who) {
    const std::size_t first = who.find(':');
    const std::size_t second = first == std::string::npos ? first : who.find(':', first + 1);
    if (first == 0 || second == std::string::npos || second == first + 1 || second + 1 >= who.size()) return false;
    const auto all = [&](std::size_t from, std::size_t to, const char* allowed) {
        return who.find_first_not_of(allowed, from) >= to;
    };
    return all(0, first, "0123456789abcdef-") && all(first + 1, second, "0123456789") &&
           all(second + 1, who.size(), "0123456789");
}

// True when a file of status was last changed longer ago than any run lasts.
bool older_than_any_run(const struct stat& status) {
    const std::time_t changed = std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec);
    return std::time(nullptr) - changed > left_for_seconds;
}

// True when the run of identity who, which made a file of status, is provably gone: a process of
// this boot that no longer runs (or a new one of its number), or, for another machine's run, a
// file older than any run lasts. A mark or line that names no run ("") is an older version's, or
// a file's that no run marked: its live lock alone tells, as it did then.
bool run_gone(const std::string& who, const struct stat& status) {
    if (who.empty()) return true;
    const std::size_t colon = who.find(':');
    const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
    if (colon != std::string::npos && !boot.empty() && who.compare(0, colon, boot) == 0) {
        char* end = nullptr;
        const long pid = std::strtol(who.c_str() + colon + 1, &end, 10);
        if (end == who.c_str() + colon + 1 || pid <= 0) return false;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
        return identity_of(pid) != who;
    }
    return older_than_any_run(status);
}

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
    std::string run;      // the identity of the run that wrote it; "" in a line that names none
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

// The lines of the record for name, in the order written, each with its entry; a torn last line
// is left out. None when there is no record, or a file of its name holds anything else.
std::vector<std::pair<record_line, std::string>> record_lines(int dir, const std::string& name) {
    std::vector<std::pair<record_line, std::string>> lines;
    const unique_fd fd = open_record(dir, name, O_RDONLY);
    if (!fd) return lines;
    const std::string text = record_text(fd.get());
    if (!is_record(text)) return lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        // "<kind> <size> <digest> <run> <entry>", or without the run as older versions wrote it;
        // every entry starts with a dot, and no run does.
        const std::string line = text.substr(at, end - at);
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        const std::size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
        if (third == std::string::npos || third + 1 >= line.size()) continue;
        std::size_t entry_at = third + 1;
        std::string run;
        if (line[entry_at] != '.') {
            const std::size_t fourth = line.find(' ', entry_at);
            if (fourth == std::string::npos) continue;
            run = line.substr(entry_at, fourth - entry_at);
            entry_at = fourth + 1;
        }
        const std::string kind = line.substr(0, first);
        const record_kind parsed = kind == "made"  ? record_kind::made
                                   : kind == "new" ? record_kind::new_file
                                                   : record_kind::basis;
        if (parsed == record_kind::basis && kind != "basis") continue;
        lines.push_back({{parsed, line.substr(first + 1, third - first - 1), run}, line.substr(entry_at)});
    }
    return lines;
}

// The lines recorded for entry, in the order written.
std::vector<record_line> recorded(int dir, const std::string& name, const std::string& entry) {
    std::vector<record_line> lines;
    for (auto& [line, recorded_entry] : record_lines(dir, name)) {
        if (names_entry(dir, recorded_entry, entry)) lines.push_back(std::move(line));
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

std::string digest_of(const std::string& text) {
    const std::string described = describe_text(text);
    return described.substr(described.find(' ') + 1);
}

std::string run_identity() {
    const std::string who = identity_of(static_cast<long>(getpid()));
    return is_identity(who) ? who : "";
}

void lock_live(int fd) { std::ignore = flock(fd, LOCK_SH | LOCK_NB); }

namespace {

// " <run>" for a mark or a record line; "" for a run that cannot be told, or where one machine
// alone reaches the files, whose runs' locks tell a live one.
std::string naming(const run_state& r) { return r.identity.empty() || r.fs.one_machine ? "" : " " + r.identity; }

// Sets the mark "<word> <run>" on fd; false where the file system keeps no marks (learned).
bool set_mark(run_state& r, int fd, const std::string& word) {
    if (!r.fs.marks) return false;
    const std::string mark = word + naming(r);
    if (fsetxattr(fd, mark_name, mark.data(), mark.size(), 0) == 0) return true;
    std::ignore = learn(r.fs, feature::marks, errno);
    return false;
}

// The mark's words and the run it names: "temporary <run>", "basis <size> <digest> <run>", or
// without the run as older versions wrote them. words is "" without a mark; a mark whose last
// field is no run's identity is words alone.
void split_mark(const std::string& mark, std::string& words, std::string& run) {
    const std::size_t fields = mark.compare(0, sizeof basis_word - 1, basis_word) == 0 ? 3 : 1;
    std::size_t at = 0;
    for (std::size_t field = 0; field < fields && at != std::string::npos; ++field) at = mark.find(' ', at + 1);
    words = mark;
    run.clear();
    if (at == std::string::npos || !is_identity(mark.substr(at + 1))) return;
    words = mark.substr(0, at);
    run = mark.substr(at + 1);
}

}  // namespace

bool mark_new_file(run_state& r, int fd) { return set_mark(r, fd, new_file_value); }

bool has_new_file_mark(int fd) {
    std::string words, run;
    split_mark(mark_of(fd), words, run);
    return words == new_file_value;
}

bool has_mark(int fd) {
    char mark[1];
    return fgetxattr(fd, mark_name, mark, 0) > 0 || errno == ERANGE;
}

bool mark_basis(run_state& r, int fd, const std::string& text) {
    return set_mark(r, fd, basis_word + describe_text(text));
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
    const std::string line = word + describe_text(text) + naming(r) + " " + entry + "\n";
    r.record_written = true;
    // One write: O_APPEND keeps a line whole, and a line torn by a crash is never read.
    if (write_all(fd.get(), line.data(), line.size())) {
        std::ignore = fdatasync(fd.get());
    } else {
        std::ignore = learn(r.fs, feature::record_appends, errno);
    }
}

namespace {

// True when fd holds exactly the bytes of one of lines of a kind that counts; the file is read
// only where there is such a line.
template <typename Counts>
bool holds_a_line(int fd, const std::vector<record_line>& lines, Counts counts) {
    if (std::none_of(lines.begin(), lines.end(), [&](const record_line& line) { return counts(line.kind); })) {
        return false;
    }
    const std::string content = describe_file(fd);
    return !content.empty() && std::any_of(lines.begin(), lines.end(), [&](const record_line& line) {
        return counts(line.kind) && line.content == content;
    });
}

// The proof of entry, open at fd: a basis mark that matches its bytes, or, without any mark, a
// record line for it. A basis line or mark proves only the bytes it names; with any_own, so do the
// run's new_file lines, and a last line made proves the file whatever it holds.
bool proven(int dir, const std::string& name, const std::string& entry, int fd, bool any_own) {
    std::string mark, run;
    split_mark(mark_of(fd), mark, run);
    if (mark.compare(0, sizeof basis_word - 1, basis_word) == 0) {
        return mark.substr(sizeof basis_word - 1) == describe_file(fd);
    }
    if (!mark.empty()) return false;
    const std::vector<record_line> lines = recorded(dir, name, entry);
    if (lines.empty()) return false;
    // Made by the run and no basis since: nothing of anyone else's. Once a basis may stand
    // there, only the recorded bytes are the run's.
    if (any_own && lines.back().kind == record_kind::made) return true;
    return holds_a_line(fd, lines, [&](record_kind kind) {
        return kind == record_kind::basis || (any_own && kind == record_kind::new_file);
    });
}

}  // namespace

bool is_proven_basis(int dir, const std::string& name, const std::string& entry, int fd) {
    return proven(dir, name, entry, fd, false);
}

bool is_proven_own(int dir, const std::string& name, const std::string& entry, int fd) {
    return proven(dir, name, entry, fd, true);
}

bool is_proven_whole_new_file(int dir, const std::string& name, const std::string& entry, int fd) {
    return mark_of(fd).empty() &&
           holds_a_line(fd, recorded(dir, name, entry), [](record_kind kind) { return kind == record_kind::new_file; });
}

bool named_run_gone(const std::string& who, const struct stat& status) {
    return who.empty() ? older_than_any_run(status) : run_gone(who, status);
}

bool maker_gone(int dir, const std::string& name, const std::string& entry, int fd, const struct stat& opened) {
    std::string mark, run;
    split_mark(mark_of(fd), mark, run);
    if (mark.empty()) {
        const std::vector<record_line> lines = recorded(dir, name, entry);
        if (!lines.empty()) run = lines.back().run;
    }
    return run_gone(run, opened);
}

namespace {

// Removes the record, only while what the name holds is one, and no line of it is another live
// run's (on another machine, whose runs do not take turns with this one's): a file of that name
// that holds anything else is not the program's to remove.
void remove_record(run_state& r, int dir, const std::string& name) {
    unique_fd fd = open_record(dir, name, O_RDONLY);
    struct stat status {};
    if (!fd || !is_record(record_text(fd.get())) || fstat(fd.get(), &status) != 0) return;
    fd.reset();
    for (const auto& [line, entry] : record_lines(dir, name)) {
        if ((line.run != r.identity || r.identity.empty()) && !run_gone(line.run, status)) return;
    }
    std::ignore = remove_once_closed(r, dir, record_name(name), &status);
}

}  // namespace

void clear_record(run_state& r, int dir, const std::string& name) {
    remove_record(r, dir, name);
    r.record_written = false;
}

void forget_record(run_state& r, int dir, const std::string& name, const std::string& entry) {
    struct stat status {};
    if (!r.record_written || r.own_name_left ||
        (!entry.empty() && fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)) {
        return;
    }
    clear_record(r, dir, name);
}

// WritePrivateProfileStringA: read the file, edit its text, and replace the file atomically, but
// only while it still holds what the edit was computed from.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/posix/profile_hooks.h"
#include "platform/posix/profile/profile_text.h"
#include "platform/posix/write_all.h"
#include "platform/services.h"

#ifdef ORTHOSHIM_WRITER_HOOKS
int (*writer_hook)(writer_moment moment) = nullptr;
#endif

namespace {

constexpr int max_links = 40;
constexpr std::size_t max_link_length = std::size_t{1} << 16;
// Other writers may change the file while a call works: it starts over this often, then fails.
constexpr int max_attempts = 8;
constexpr std::size_t read_chunk = std::size_t{1} << 20;
constexpr long long turn_wait_ns = 10'000'000'000LL;  // for the whole run, however many calls
constexpr long max_pause_ns = 50'000'000L;
constexpr char temporary_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temporary_random = 6;
constexpr std::size_t max_temporary_stem = 240;  // "." + stem + "." + 6 letters fits NAME_MAX

int at_moment(writer_moment moment) {
#ifdef ORTHOSHIM_WRITER_HOOKS
    return writer_hook != nullptr ? writer_hook(moment) : 0;
#else
    (void)moment;
    return 0;
#endif
}

// The run's turn at one directory: an exclusive lock taken by the first call and kept to the end
// of the process, so parallel runs do not interleave their calls. Plain values: nothing runs
// before main.
int turn_fd = -1;
dev_t turn_device = 0;
ino_t turn_inode = 0;
bool turn_wait_started = false;
struct timespec turn_deadline = {0, 0};

// Buffers of earlier calls, kept so that a run over a big file reuses its memory instead of
// fragmenting the heap. Never taken for the file's content: every call reads the file anew.
std::string* kept_buffers = nullptr;

// What one call holds open; release() closes it and removes a temporary file left of it.
struct call_files {
    int dir = -1;
    int current = -1;    // the file at the name, as this call last read or wrote it
    int displaced = -1;  // a replaced file that received a write the call must carry over
    int temporary = -1;  // the new file, until it takes the name
    std::string temporary_name;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Removes the call's temporary file, but only while the name still is that file.
void discard_temporary(call_files& files) {
    if (files.temporary < 0) return;
    struct stat named {};
    struct stat opened {};
    if (fstatat(files.dir, files.temporary_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(files.temporary, &opened) == 0 && same_file(named, opened)) {
        unlinkat(files.dir, files.temporary_name.c_str(), 0);
    }
    close_fd(files.temporary);
}

void release(call_files& files) {
    discard_temporary(files);
    close_fd(files.displaced);
    close_fd(files.current);
    close_fd(files.dir);
}

// The kernel's protected-symlinks rule: a link in a sticky world-writable directory is followed
// only when the caller or the directory's owner owns it; elsewhere always.
bool may_follow(int dir, const struct stat& link) {
    struct stat status {};
    if (fstat(dir, &status) != 0) return false;
    const bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == geteuid() || link.st_uid == status.st_uid;
}

bool read_link(int dir, const std::string& name, std::size_t size_hint, std::string& target) {
    // A link's size may be reported as 0: grow until the target fits.
    target.assign(size_hint + 64, '\0');
    for (;;) {
        const ssize_t length = readlinkat(dir, name.c_str(), &target[0], target.size());
        if (length <= 0) return false;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return true;
        }
        if (target.size() >= max_link_length) return false;
        target.resize(target.size() * 2);
    }
}

// path split at its last slash: the directory ("" when there is none) and the name.
void split(const std::string& path, std::string& directory, std::string& name) {
    const auto slash = path.rfind('/');
    directory = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the directory of the file path names, following symbolic links of the last component
// only where may_follow allows, and names the file in it; the file may be missing.
bool locate(const std::string& path, int& dir, std::string& base) {
    std::string directory;
    split(path, directory, base);
    dir = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int hops = 0; dir >= 0 && hops <= max_links; ++hops) {
        if (base.empty() || base == "." || base == "..") return false;
        struct stat status {};
        if (fstatat(dir, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        if (!S_ISLNK(status.st_mode)) return true;
        std::string target;
        if (!may_follow(dir, status) ||
            !read_link(dir, base, static_cast<std::size_t>(status.st_size), target)) {
            return false;
        }
        split(target, directory, base);
        if (directory.empty()) continue;
        const int next = openat(dir, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    return false;
}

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

// True when fd holds exactly text now: timestamps are too coarse to tell two writes apart.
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

enum class outcome { done, again, failed };

// Opens and reads the file now at base: files.current is -1 when there is none. Only a regular
// file is ever opened (a device or a FIFO could block or act on being opened), and only one with
// a write bit: none for anyone is the read-only attribute, which binds root too.
outcome observe(call_files& files, const std::string& base, struct stat& status, std::string& text) {
    close_fd(files.current);
    text.clear();
    struct stat named {};
    if (fstatat(files.dir, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? outcome::done : outcome::failed;
    }
    if (!S_ISREG(named.st_mode) || (named.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return outcome::failed;
    }
    files.current = openat(files.dir, base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (files.current < 0) return errno == ENOENT ? outcome::again : outcome::failed;
    if (fstat(files.current, &status) != 0) return outcome::failed;
    if (!same_file(status, named)) return outcome::again;  // replaced between the two looks
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return outcome::failed;
    return read_all(files.current, static_cast<std::size_t>(status.st_size), text) ? outcome::done
                                                                                   : outcome::failed;
}

// "." + at most max_temporary_stem bytes of base + ".": what every temporary name for base starts with.
std::string temporary_stem(const std::string& base) {
    return "." + base.substr(0, max_temporary_stem) + ".";
}

bool is_temporary_name(const char* name, const std::string& stem) {
    if (std::strlen(name) != stem.size() + temporary_random || stem.compare(0, stem.size(), name, stem.size()) != 0) {
        return false;
    }
    for (const char* c = name + stem.size(); *c != '\0'; ++c) {
        if (std::strchr(temporary_letters, *c) == nullptr) return false;
    }
    return true;
}

// Creates the call's new file under a name no other file has (O_EXCL), so no writer ever
// renames or removes another's; it stays locked while it exists, which tells a live one from a
// leftover of a killed run.
bool create_temporary(call_files& files, const std::string& stem) {
    for (int tries = 0; tries < 100; ++tries) {
        files.temporary_name = stem;
        for (std::size_t i = 0; i < temporary_random; ++i) {
            files.temporary_name += temporary_letters[arc4random_uniform(sizeof temporary_letters - 1)];
        }
        files.temporary = openat(files.dir, files.temporary_name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (files.temporary >= 0) {
            if (flock(files.temporary, LOCK_EX | LOCK_NB) != 0) {
                // Where locks do not work, no leftover is ever taken for stale.
            }
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Removes leftovers of killed runs: files of the temporary naming that the caller owns and no
// writer holds locked. Called once a run, with the turn held.
void remove_stale_temporaries(int dir, const std::string& stem) {
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (!is_temporary_name(entry->d_name, stem)) continue;
        struct stat named {};
        if (fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != geteuid()) {
            continue;
        }
        const int fd = openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        if (fstat(fd, &opened) == 0 && same_file(opened, named) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlinkat(dir, entry->d_name, 0);
        }
        close(fd);
    }
    closedir(entries);
}

// Gives the new file its text and the mode of the file it replaces, and its owner and group as
// far as the caller may (a member of the group may keep it). A new settings file is always
// readable and writable by its owner, whatever the umask, or later runs could not edit it.
bool fill_new_file(int fd, const std::string& text, const struct stat* old) {
    if (!write_all(fd, text.data(), text.size())) return false;
    struct stat created {};
    if (fstat(fd, &created) != 0) return false;
    mode_t mode = (created.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (old != nullptr) {
        // Owner first: changing it may clear set-id bits that the mode then restores.
        if ((created.st_uid != old->st_uid || created.st_gid != old->st_gid) &&
            fchown(fd, old->st_uid, old->st_gid) != 0 && created.st_gid != old->st_gid &&
            fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
            // Only a privileged writer may give a file away, only a member keep its group.
        }
        mode = old->st_mode & 07777;
    }
    if ((mode != (created.st_mode & 07777) || old != nullptr) && fchmod(fd, mode) != 0) return false;
    return fsync(fd) == 0;
}

int rename_at(int dir, const std::string& from, const std::string& to, unsigned flags) {
    const int injected = at_moment(writer_moment::commit);
    if (injected != 0) {
        errno = injected;
        return -1;
    }
    return renameat2(dir, from.c_str(), dir, to.c_str(), flags);
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Swaps the call's new file, now at base, back with what it displaced, only while base still is
// that file: a writer that replaced it since keeps its place. Should one slip in between the look
// and the swap, its file is swapped back in at once, and the call fails.
bool swap_back(call_files& files, const std::string& base) {
    struct stat ours {};
    struct stat named {};
    if (fstat(files.temporary, &ours) != 0 || fstatat(files.dir, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(ours, named) || rename_at(files.dir, files.temporary_name, base, RENAME_EXCHANGE) != 0) {
        return false;
    }
    if (fstatat(files.dir, files.temporary_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(ours, named)) {
        return true;
    }
    rename_at(files.dir, files.temporary_name, base, RENAME_EXCHANGE);
    return false;
}

// Puts the filled temporary file in base's place, if base still is the file this call read
// (files.current, holding text; none when -1), the new file holding after. again: base had
// changed, and nothing is committed.
outcome commit(call_files& files, const std::string& base, const struct stat& status, const std::string& text,
               const std::string& after) {
    at_moment(writer_moment::before_commit);
    struct stat named {};
    const bool present = fstatat(files.dir, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (files.current < 0) {
        if (present || errno != ENOENT) return present ? outcome::again : outcome::failed;
        if (rename_at(files.dir, files.temporary_name, base, RENAME_NOREPLACE) == 0) return outcome::done;
        if (errno == EEXIST) return outcome::again;
        // Without an atomic no-replace, a file created since the look above is replaced unseen.
        if (!unsupported(errno) || renameat(files.dir, files.temporary_name.c_str(), files.dir, base.c_str()) != 0) {
            return outcome::failed;
        }
        return outcome::done;
    }
    // A cheap look first; the content is compared once the swap has made it final.
    struct stat now {};
    if (!present || !same_file(named, status) || fstat(files.current, &now) != 0 ||
        static_cast<std::size_t>(now.st_size) != text.size()) {
        return outcome::again;
    }
    // Marks the file as held, so no run takes it for a leftover once it is under the temporary name.
    if (flock(files.current, LOCK_SH | LOCK_NB) != 0) {
        // Where locks do not work, no leftover is ever taken for stale either.
    }
    if (rename_at(files.dir, files.temporary_name, base, RENAME_EXCHANGE) == 0) {
        at_moment(writer_moment::after_commit);
        // The swap is atomic, so another writer's rename since the look above shows here, and a
        // write to the old file since then in its descriptor.
        struct stat displaced {};
        if (fstatat(files.dir, files.temporary_name.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(displaced, status) || !holds(files.current, text)) {
            // Give that file its place back, and start over from it; a write to the new file in
            // the meantime (opened by name after the swap) cannot be carried over.
            return swap_back(files, base) && holds(files.temporary, after) ? outcome::again : outcome::failed;
        }
        unlinkat(files.dir, files.temporary_name.c_str(), 0);
    } else if (!unsupported(errno) ||
               renameat(files.dir, files.temporary_name.c_str(), files.dir, base.c_str()) != 0) {
        return outcome::failed;
    }
    // Without the exchange, a rename by another writer since the look above is replaced unseen.
    return outcome::done;
}

// Syncs the directory, so the rename lasts; a file system that cannot sync directories is no error.
bool sync_directory(int dir) {
    const int injected = at_moment(writer_moment::directory_sync);
    if (injected != 0) {
        errno = injected;
        return unsupported(injected);
    }
    return fsync(dir) == 0 || unsupported(errno);
}

// Reads, edits and replaces the file at base in files.dir, starting over when another writer
// changes it in between; with no change to make, writes nothing.
bool update(call_files& files, const std::string& base, LPCSTR section, LPCSTR key, LPCSTR value) {
    const std::string stem = temporary_stem(base);
    if (kept_buffers == nullptr) kept_buffers = new std::string[2];
    struct stat status {};
    std::string& text = kept_buffers[0];   // what base holds, as far as this call knows
    std::string& after = kept_buffers[1];  // the edit of it
    std::string carried;                   // a replaced file's text, when the edit is redone from it
    bool look_again = true;
    bool ok = false;
    // Fresh reads and carried-over writes each have their own bound.
    for (int attempt = 0, carries = 0; attempt < max_attempts && carries < max_attempts && !ok;
         ++(look_again ? attempt : carries)) {
        if (look_again) {
            const outcome seen = observe(files, base, status, text);
            if (seen == outcome::failed) break;
            if (seen == outcome::again) continue;
        }
        const std::string& source = look_again ? text : carried;
        if (!apply_profile_call(source, section, key, value, after)) break;
        if (after == text && (files.current >= 0 || after.empty())) {
            ok = true;
            break;
        }
        if (!create_temporary(files, stem) ||
            !fill_new_file(files.temporary, after, files.current >= 0 ? &status : nullptr)) {
            break;
        }
        const outcome result = commit(files, base, status, text, after);
        if (result == outcome::failed) break;
        if (result == outcome::again) {
            discard_temporary(files);
            if (!look_again) {
                // Carrying over, and the file put in place changed too: what was appended to it
                // joins the carried text; anything else is read afresh.
                const struct stat placed = status;
                std::string placed_text;
                placed_text.swap(text);
                const outcome seen = observe(files, base, status, text);
                if (seen == outcome::failed) break;
                if (seen == outcome::done && files.current >= 0 && same_file(status, placed) &&
                    text.compare(0, placed_text.size(), placed_text) == 0) {
                    carried.append(text, placed_text.size(), std::string::npos);
                    continue;
                }
            }
            look_again = true;
            continue;
        }
        // A write already under way at the swap (the file opened before it, as `>>` does) may
        // land in the replaced file later: looking again after the directory sync gives it time
        // to land, and then it is carried over.
        if (!sync_directory(files.dir)) return false;
        if (files.current < 0 || holds(files.current, text)) {
            ok = true;
            break;
        }
        // Redo the edit from what the replaced file holds now, against the file just put in place.
        files.displaced = files.current;
        files.current = files.temporary;
        files.temporary = -1;
        struct stat displaced {};
        if (fstat(files.displaced, &displaced) != 0 ||
            !read_all(files.displaced, static_cast<std::size_t>(displaced.st_size), carried) ||
            fstat(files.current, &status) != 0) {
            break;
        }
        close_fd(files.displaced);
        text.swap(after);
        look_again = false;
    }
    return ok;
}

long long nanoseconds_until(const struct timespec& deadline) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
}

// Takes the run's turn at dir, waiting at most turn_wait_ns in all the run; after that, or where
// locks are not supported, the run goes on without it: every commit checks the file itself, so a
// lock anyone who can read the directory may take can slow a run but never stop it. fresh tells
// that this call took the turn.
bool take_turn(int dir, bool& fresh) {
    fresh = false;
    struct stat status {};
    if (fstat(dir, &status) != 0) return false;
    if (turn_fd >= 0) {
        if (status.st_dev == turn_device && status.st_ino == turn_inode) return true;
        close_fd(turn_fd);
    }
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    if (!turn_wait_started) {
        clock_gettime(CLOCK_MONOTONIC, &turn_deadline);
        turn_deadline.tv_sec += static_cast<time_t>(turn_wait_ns / 1'000'000'000LL);
        turn_wait_started = true;
    }
    long pause_ns = 1'000'000L;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            turn_fd = fd;
            turn_device = status.st_dev;
            turn_inode = status.st_ino;
            fresh = true;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        const long long left = nanoseconds_until(turn_deadline);
        if (left <= 0) break;
        const struct timespec pause = {0, static_cast<long>(std::min<long long>(pause_ns, left))};
        nanosleep(&pause, nullptr);
        pause_ns = std::min(pause_ns * 2, max_pause_ns);
    }
    close(fd);
    return false;
}

bool write_profile_string(call_files& files, LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    std::string base;
    if (!locate(native_path(file), files.dir, base)) return false;
    bool fresh = false;
    if (take_turn(files.dir, fresh) && fresh) remove_stale_temporaries(files.dir, temporary_stem(base));
    return update(files, base, section, key, value);
}

}  // namespace

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    if (section == nullptr || file == nullptr) return 0;
    // The run's allocation handler ends the process, which suits building path strings; running
    // out of memory here must instead fail this one call, so the program can warn. Without a
    // handler allocation throws, and this is the one place that catches it.
    const std::new_handler outer = std::set_new_handler(nullptr);
    call_files files;
    bool ok = false;
    try {
        ok = write_profile_string(files, section, key, value, file);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    release(files);
    std::set_new_handler(outer);
    return ok ? 1 : 0;
}

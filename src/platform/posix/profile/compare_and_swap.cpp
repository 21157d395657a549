#include "platform/posix/profile/compare_and_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/signals_held.h"
#include "platform/posix/profile/temporary_file.h"
#include "platform/posix/profile/unsupported.h"
#include "platform/posix/profile/writer_hooks.h"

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

// The whole content of fd from its start.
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

// What a look at a file's bytes found. Some file systems give no status or bytes of a file no
// longer named (securefs: ENOENT from fstat, rclone: EIO or ENOENT from read): refused.
enum class content { same, differs, refused };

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

// True when fd holds exactly text now.
bool holds(int fd, const std::string& text) { return compare_content(fd, text) == content::same; }

// What the file now at name holds against text; refused when it cannot be opened.
content compare_named(int dir, const std::string& name, const std::string& text) {
    const unique_fd named(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return named ? compare_content(named.get(), text) : content::refused;
}

// True when the basis's file still has b.text's size.
bool same_size(const basis& b) {
    struct stat now {};
    return fstat(b.file.get(), &now) == 0 && static_cast<std::size_t>(now.st_size) == b.text.size();
}

// True when the basis's lease proves that no one has written its file since it was read (lease.h)
// and the file still has b.text's size.
bool basis_proven_unchanged(const basis& b) { return b.lease.proves_unchanged() && same_size(b); }

// True when the basis's file still holds exactly b.text: proven by its lease where it can be,
// else by comparing its bytes.
bool basis_unchanged(const basis& b) { return b.lease.proves_unchanged() ? same_size(b) : holds(b.file.get(), b.text); }

// A rename at moment, which a test may make fail.
int rename_at(int dir, const std::string& from, const std::string& to, unsigned flags, writer_moment moment) {
    const int injected = at_moment(moment);
    if (injected != 0) {
        errno = injected;
        return -1;
    }
    return renameat2(dir, from.c_str(), dir, to.c_str(), flags);
}

// True when the files at two names hold the same bytes.
bool same_bytes(int dir, const std::string& a, const std::string& b) {
    const unique_fd first(openat(dir, a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const unique_fd second(openat(dir, b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    std::string text;
    return first && second && read_all(first.get(), 0, text) && holds(second.get(), text);
}

// True where a replaced file's descriptor does not tell what the file holds: rclone's mount
// gives it the bytes of the file now at the name, or of an earlier version, once a rename has
// replaced it. Asked of the mount table once for each file system a run writes on.
bool replaced_files_unreadable(int dir) {
    static dev_t asked = 0;
    static bool answer = false;
    struct stat status {};
    if (fstat(dir, &status) != 0) return false;
    if (asked == status.st_dev) return answer;
    asked = status.st_dev;
    answer = false;
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return answer;
    const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    char line[4096];
    while (fgets(line, sizeof line, table) != nullptr) {
        // "id parent major:minor root point options [optional...] - type source super-options"
        char id[32], parent[32], numbers[32];
        if (sscanf(line, "%31s %31s %31s", id, parent, numbers) != 3 || device != numbers) continue;
        const char* rest = std::strstr(line, " - ");
        char type[64];
        answer = rest != nullptr && sscanf(rest, " - %63s", type) == 1 && std::strcmp(type, "fuse.rclone") == 0;
        break;
    }
    fclose(table);
    return answer;
}

bool is_at(int dir, const std::string& name, int fd) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(opened, named);
}

// The basis's second name while a plain rename replaces it: the temporary stem, "link-" and
// random letters, a naming of its own that the temporary file scan never takes for a leftover.
// The object removes it while it is the same file as the one it was made for (it then is only a
// second name, or the run's own old version), and leaves it otherwise.
class kept_link {
public:
    explicit kept_link(int dir) : dir_(dir) {}
    kept_link(const kept_link&) = delete;
    kept_link& operator=(const kept_link&) = delete;
    ~kept_link() { remove_if(for_); }

    // Links the file now at name under a new private name, for the file of status; false with
    // errno set when it cannot. An unmarked basis holding text gets the name's record line first.
    bool make(const std::string& name, const struct stat& status, const std::string* unmarked_text) {
        for (int tries = 0; tries < 100; ++tries) {
            name_ = private_link_stem(name) + random_letters();
            if (unmarked_text != nullptr) record_own_name(dir_, name, name_, record_kind::basis, *unmarked_text);
            if (linkat(dir_, name.c_str(), dir_, name_.c_str(), 0) == 0) {
                for_ = status;
                return true;
            }
            if (errno != EEXIST) break;
        }
        name_.clear();
        return false;
    }
    const std::string& name() const { return name_; }
    // What the private name holds against text.
    content compare(const std::string& text) const { return compare_named(dir_, name_, text); }
    // True when the private name is the file of status.
    bool is(const struct stat& status) const {
        struct stat named {};
        return fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, status);
    }
    // Removes the private name while it is the file of status; from then on it is not this object's.
    void remove_if(const struct stat& status) {
        if (!name_.empty() && is(status)) {
            std::ignore = unlinkat(dir_, name_.c_str(), 0);
            name_.clear();
        }
    }
    // Removes the private name whatever file it is: for where files are not told by number.
    void remove_anyway() {
        if (!name_.empty()) std::ignore = unlinkat(dir_, name_.c_str(), 0);
        name_.clear();
    }
    // The name is no longer this object's (renamed back, or keeping another writer's work).
    void release() { name_.clear(); }

private:
    int dir_;
    struct stat for_ {};
    std::string name_;
};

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

// Step 3 where the file system has no exchange: a plain rename, with the basis kept under a
// second name across it, so a write to the basis since the look is seen after the rename as after
// an exchange. A rename by another writer between the look after the link and this rename is
// replaced unseen: the private name holds the basis, not what the rename displaced.
exchange replace_keeping_link(int dir, const std::string& name, basis& b, temporary_file& file,
                              const std::string& bytes, bool marked) {
    kept_link kept(dir);
    if (!kept.make(name, b.status, marked ? nullptr : &b.text)) {
        // No second name, whatever the refusal (EPERM without hard links, ERANGE on cryfs, EIO on
        // rclone): the look once more, by the bytes at name too, since some file systems give
        // nothing of a file once it is replaced and rclone numbers a name, not a file; a rename
        // by another writer after it is replaced unseen.
        if (!is_at(dir, name, b.file.get()) || compare_named(dir, name, b.text) != content::same ||
            compare_content(b.file.get(), b.text) == content::differs || b.lease.broken()) {
            return exchange::changed;
        }
        return renameat(dir, file.name().c_str(), dir, name.c_str()) == 0 ? exchange::done : exchange::failed;
    }
    // The link is of the file at name, so of the basis while name still is the basis after it.
    // That is checked by name: mergerfs and unionfs-fuse number each name of a file on its own.
    if (!is_at(dir, name, b.file.get())) {
        // Another writer renamed its file in: it keeps name, and the private name goes while it
        // is a second name of that file or of the basis (by number, or by bytes).
        struct stat named {};
        if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) kept.remove_if(named);
        kept.remove_if(b.status);
        if (!kept.name().empty() && same_bytes(dir, kept.name(), name)) kept.remove_anyway();
        kept.release();
        return exchange::changed;
    }
    const bool numbered = kept.is(b.status);  // the private name shows the basis's number
    if (renameat(dir, file.name().c_str(), dir, name.c_str()) != 0) return exchange::failed;
    at_moment(writer_moment::placed);
    // The check after the exchange, on the private name and the basis's descriptor.
    // A broken lease says another writer opened the basis meanwhile, to write it: it goes back.
    const bool still_basis = !numbered || kept.is(b.status);
    // Where the descriptor of a file no longer named tells nothing, its private name does; where
    // neither does, the checks before the rename are all there is.
    content basis_now = compare_content(b.file.get(), b.text);
    if (basis_now == content::refused) basis_now = kept.compare(b.text);
    if (still_basis && basis_now != content::differs && !b.lease.broken()) {
        if (!numbered) kept.remove_anyway();
        return exchange::done;
    }
    // The basis was written to: it goes back to name, while name still is the new file, and the
    // other writer finishes there. A write to the new file while it had the name is lost.
    const bool back = still_basis && is_at(dir, name, file.fd()) &&
                      rename_at(dir, kept.name(), name, 0, writer_moment::swapping_back) == 0;
    // Either way the private name is not removed: renamed back, or holding the other's work.
    kept.release();
    // A writer that broke the lease opens the basis only once it is given up. Where a file open
    // when renamed over stands under a hidden name until its last close (sshfs, encfs), that name
    // is the writer's way in: the basis's descriptor stays open until the writer is done, so what
    // it writes lands in the file put back, not in a name that goes with the descriptor.
    const bool writers_done = b.lease.outwait_writers();
    return back && writers_done && compare_content(file.fd(), bytes) != content::differs ? exchange::changed
                                                                                          : exchange::failed;
}

// Steps 2 to 4: the new file takes name, only while name still is b.
exchange put_in_place(int dir, const std::string& name, basis& b, temporary_file& file,
                      const std::string& bytes, bool& marked) {
    at_moment(writer_moment::before_check);
    struct stat named {};
    const bool present = fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!b.file) {
        if (present || errno != ENOENT) return present ? exchange::changed : exchange::failed;
        if (rename_at(dir, file.name(), name, RENAME_NOREPLACE, writer_moment::placing) == 0) return exchange::done;
        if (errno == EEXIST) return exchange::changed;
        if (!unsupported(errno)) return exchange::failed;
        // Without the no-replace a hard link is one: a file created since the look above keeps name.
        if (linkat(dir, file.name().c_str(), dir, name.c_str(), 0) == 0) {
            std::ignore = unlinkat(dir, file.name().c_str(), 0);
            return exchange::done;
        }
        if (errno == EEXIST) return exchange::changed;
        // Without either (the link refused by any error), a file created since the look above
        // is replaced unseen.
        return renameat(dir, file.name().c_str(), dir, name.c_str()) == 0 ? exchange::done : exchange::failed;
    }
    struct stat now {};
    if (!present || !same_file(named, b.status) || fstat(b.file.get(), &now) != 0 ||
        static_cast<std::size_t>(now.st_size) != b.text.size() || b.lease.broken()) {
        return exchange::changed;
    }
    mark_held(b.file.get(), LOCK_SH);
    // Before it stands under any name of the program's, the basis says what it holds, so a later
    // run can prove it the run's own; where marks are refused, the run record says it.
    marked = mark_basis(b.file.get(), b.text);
    if (!marked) {
        record_own_name(dir, name, file.name(), record_kind::new_file, bytes);
        record_own_name(dir, name, file.name(), record_kind::basis, b.text);
    }
    if (rename_at(dir, file.name(), name, RENAME_EXCHANGE, writer_moment::placing) != 0) {
        return unsupported(errno) ? replace_keeping_link(dir, name, b, file, bytes, marked) : exchange::failed;
    }
    at_moment(writer_moment::placed);
    // The exchange is atomic, so another writer's rename since the look above shows here, and a
    // write to the old file since then in its descriptor.
    struct stat displaced {};
    if (fstatat(dir, file.name().c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(displaced, b.status) ||
        !basis_unchanged(b) || b.lease.broken()) {
        if (!swap_back(dir, name, file)) {
            // Not this run's old version: never removed.
            file.keep_displaced();
            return exchange::failed;
        }
        // A write to the new file while it had the name (opened by name after the exchange)
        // cannot be carried over.
        return holds(file.fd(), bytes) ? exchange::changed : exchange::failed;
    }
    // The old file, checked: should its removal fail, its mark or record lets a later run's scan
    // remove it.
    std::ignore = unlinkat(dir, file.name().c_str(), 0);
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
    if ((b.status.st_mode & any_write) == 0 || !may_write(b.file.get())) return look::failed;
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
    if (!file.create(dir, name) || !file.fill(bytes, b.file ? &b.status : nullptr)) {
        return swap_result::failed;
    }
    unique_fd placed;
    {
        // An interrupt in the window from the exchange to the cleanup is acted on after it.
        const signals_held held;
        bool marked = false;
        const exchange done = put_in_place(dir, name, b, file, bytes, marked);
        // A basis that stays (at name, or under another name of its own) keeps no mark; one
        // still standing under the temporary name keeps it for the next run's scan.
        struct stat status {};
        if (marked && fstat(b.file.get(), &status) == 0 && status.st_nlink > 0 && !is_at(dir, file.name(), b.file.get())) {
            remove_mark(b.file.get());
        }
        if (done == exchange::changed) return swap_result::changed;
        if (done == exchange::failed) return swap_result::failed;
        placed = file.take();
    }
    if (!sync_directory(dir)) return swap_result::failed;
    // An unbroken lease that sees every writer proves nothing landed in the replaced file: it is
    // given up without a wait or a read.
    if (b.file && basis_proven_unchanged(b)) {
        b.lease.release();
        return swap_result::placed;
    }
    // The lease is given up here, and a writer on its way into the replaced file (one that broke
    // it, or that opens it as it is given up) is waited out: what it wrote is read once it has
    // closed the file.
    if (!b.lease.outwait_writers()) return swap_result::failed;
    // A replaced file whose bytes the file system no longer gives has no late write to carry.
    if (!b.file || replaced_files_unreadable(dir) || compare_content(b.file.get(), b.text) != content::differs) {
        return swap_result::placed;
    }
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

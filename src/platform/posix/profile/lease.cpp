#include "platform/posix/profile/lease.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/system_calls.h"

namespace {

// True when this process itself has the file open for writing (a descriptor a failed close
// left open): the kernel then refuses every lease, and cannot tell of anyone else.
bool open_for_writing_here(const struct stat& file) {
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/self/fd"), closedir);
    if (fds == nullptr) return false;
    while (const dirent* entry = readdir(fds.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are no numbers, and the descriptor of this listing itself.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds.get())) continue;
        struct stat status {};
        const int flags = fcntl(static_cast<int>(fd), F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(static_cast<int>(fd), &status) == 0 &&
            same_file(status, file)) {
            return true;
        }
    }
    return false;
}

}  // namespace

outcome read_lease::take(run_state& r, int fd, int dir, const std::string& name, struct stat& opened) {
    release();
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        if (set_lease(fd, F_RDLCK) == 0) {
            fd_ = fd;
            sees_every_writer_ = r.fs.lease_sees_every_writer;
            // What the file is once its writers are gone.
            return pause == first_pause || fstat(fd, &opened) == 0 ? done : failed_at(failed_step::read);
        }
        // Only "a writer has it open" is waited for; no lease here is no failure.
        if (errno != EAGAIN || (pause == first_pause && open_for_writing_here(opened))) return done;
        if (!pause_within(r.writers_wait, pause)) return failed_at(failed_step::busy);
        struct stat named {};
        if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, opened)) {
            return changed;
        }
    }
}

bool read_lease::broken() const { return fd_ >= 0 && fcntl(fd_, F_GETLEASE) != F_RDLCK; }

// Not the opposite of broken(): without a lease both are false.
bool read_lease::proves_unchanged() const {
    return fd_ >= 0 && sees_every_writer_ && fcntl(fd_, F_GETLEASE) == F_RDLCK;
}

void read_lease::release() {
    if (fd_ < 0) return;
    std::ignore = fcntl(fd_, F_SETLEASE, F_UNLCK);
    fd_ = -1;
}

bool read_lease::no_writer_now() const { return fd_ >= 0 && fcntl(fd_, F_SETLEASE, F_RDLCK) == 0; }

bool read_lease::outwait_writers(run_state& r) {
    const int fd = fd_;
    if (fd < 0) return true;
    fd_ = -1;
    // Granted while still held: no one has the file open for writing, not even a writer waiting
    // in its open for the lease to go.
    const bool granted = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    const int refusal = errno;
    std::ignore = fcntl(fd, F_SETLEASE, F_UNLCK);
    if (granted || refusal != EAGAIN) return true;
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        if (!pause_within(r.writers_wait, pause)) return false;
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            std::ignore = fcntl(fd, F_SETLEASE, F_UNLCK);
            return true;
        }
        // Another refusal than "a writer has it open" tells nothing more.
        if (errno != EAGAIN) return true;
    }
}

/*
 * Makes a system call only when the injected error is 0; otherwise the kernel is not asked and the
 * caller sees -1 with that error in errno, just as from a real failure.
 */
#include "platform/posix/profile/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace {

writer_hook hook = nullptr;

// -1 with errno set when a test gave an error, else what call does.
template <typename Call>
int unless_injected(int injected, Call call) {
    if (injected == 0) return call();
    errno = injected;
    return -1;
}

}  // namespace

void set_writer_hook(writer_hook new_hook) { hook = new_hook; }

int at_moment(writer_moment moment) { return hook != nullptr ? hook(moment) : 0; }

int rename_file(int dir, const std::string& from, const std::string& to, unsigned flags, int injected) {
    // With flags 0, an injected EINVAL becomes 0 and the file really is renamed; EIO still fails.
    if (flags == 0 && (injected == EINVAL || injected == ENOSYS || injected == EOPNOTSUPP)) injected = 0;
    return unless_injected(injected, [&] { return renameat2(dir, from.c_str(), dir, to.c_str(), flags); });
}

int set_lease(int fd, int type) {
    // Releasing a lease skips the hook, so a test cannot make it fail.
    const int injected = type == F_UNLCK ? 0 : at_moment(writer_moment::leasing);
    return unless_injected(injected, [&] { return fcntl(fd, F_SETLEASE, type); });
}

int sync_directory(int dir) {
    // Errno is read only after -1, so a stale value is not returned on success.
    return unless_injected(at_moment(writer_moment::directory_sync), [&] { return fsync(dir); }) == 0 ? 0 : errno;
}

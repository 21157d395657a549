#include "platform/posix/write_all.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const char* data, std::size_t size, std::size_t* written) {
    std::size_t done = 0;
    bool whole = true;
    while (done < size) {
        const ssize_t put = write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;  // no progress and no error: nothing would ever be written
            whole = false;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    if (written != nullptr) *written = done;
    return whole;
}

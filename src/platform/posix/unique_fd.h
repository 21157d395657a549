// A file descriptor with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <tuple>
#include <utility>

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    // The descriptor, or -1 when there is none.
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds fd instead. What needed to last was synced
    // before, so a failing close loses nothing.
    void reset(int fd = -1) {
        if (fd_ >= 0) std::ignore = close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

#include "platform/posix/profile/locate.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/directory_walk.h"
#include "platform/posix/profile/same_file.h"

namespace {

// The directory path names, opened for reading in one call when no link is on the way; none
// otherwise (a link, an error, or a kernel without openat2), and the walk decides.
unique_fd open_without_links(const std::string& path) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return unique_fd(
        static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.empty() ? "." : path.c_str(), &how, sizeof how)));
}

}  // namespace

bool locate(const std::string& path, unique_fd& dir, std::string& name, struct stat* named) {
    std::string directory;
    split_path(path, directory, name);
    int hops = 0;
    // Without a link on the way, as for nearly every run, one call opens the directory.
    unique_fd at = open_without_links(directory);
    bool readable = static_cast<bool>(at);
    if (!readable) {
        at = open_directory_path(AT_FDCWD, ".");
        if (!walk_to_directory(at, directory, hops)) return false;
    }
    for (;;) {
        if (name.empty() || name == "." || name == "..") return false;
        struct stat status {};
        if (fstatat(at.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return false;
            if (named != nullptr) *named = {};
            break;
        }
        if (named != nullptr) *named = status;
        if (!S_ISLNK(status.st_mode)) break;
        std::string target;
        if (!follow_link(at.get(), name, status, hops, target)) return false;
        split_path(target, directory, name);
        if (directory.empty()) continue;
        if (!walk_to_directory(at, directory, hops)) return false;
        readable = false;
    }
    dir = readable ? std::move(at) : unique_fd(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(dir);
}

bool locate_again(const std::string& path, int dir, const struct stat& directory, std::string& name,
                  struct stat& named) {
    std::string at;
    split_path(path, at, name);
    // Links on the way lead nowhere else while the directory they lead to is this one.
    struct stat now {};
    if (name.empty() || name == "." || name == ".." || stat(at.empty() ? "." : at.c_str(), &now) != 0 ||
        !same_file(now, directory)) {
        return false;
    }
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        named = {};
    }
    return !S_ISLNK(named.st_mode);
}

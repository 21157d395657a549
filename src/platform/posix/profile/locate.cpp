#include "platform/posix/profile/locate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int max_links = 40;
constexpr std::size_t max_link_length = std::size_t{1} << 16;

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

}  // namespace

bool locate(const std::string& path, unique_fd& dir, std::string& name) {
    std::string directory;
    split(path, directory, name);
    dir.reset(open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int hops = 0; dir && hops <= max_links; ++hops) {
        if (name.empty() || name == "." || name == "..") return false;
        struct stat status {};
        if (fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        if (!S_ISLNK(status.st_mode)) return true;
        std::string target;
        if (!may_follow(dir.get(), status) ||
            !read_link(dir.get(), name, static_cast<std::size_t>(status.st_size), target)) {
            return false;
        }
        split(target, directory, name);
        if (directory.empty()) continue;
        dir.reset(openat(dir.get(), directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return false;
}

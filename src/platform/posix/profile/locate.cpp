#include "platform/posix/profile/locate.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// A directory to walk from, by path only: search permission is all a walk needs.
unique_fd open_path(int at, const char* name) {
    return unique_fd(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory path names, opened for reading in one call when no link is on the way; none
// otherwise (a link, an error, or a kernel without openat2), and the walk below decides.
unique_fd open_without_links(const std::string& path) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return unique_fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.empty() ? "." : path.c_str(), &how, sizeof how)));
}

// The names of path pushed onto pending so that its first name is last, to be taken first.
void push_names(const std::string& path, std::vector<std::string>& pending) {
    std::string::size_type end = path.size();
    while (end > 0) {
        const auto slash = path.rfind('/', end - 1);
        const std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start) pending.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        end = slash;
    }
}

// Walks from the directory dir to the one path names, a name at a time, following each link as
// the rule allows; hops counts the links followed. dir is the directory reached.
bool walk(unique_fd& dir, const std::string& path, int& hops) {
    std::vector<std::string> pending;
    push_names(path, pending);
    if (!path.empty() && path[0] == '/') dir = open_path(AT_FDCWD, "/");
    while (dir && !pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        struct stat status {};
        if (name != ".." && fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            std::string target;
            if (++hops > max_links || !may_follow(dir.get(), status) ||
                !read_link(dir.get(), name, static_cast<std::size_t>(status.st_size), target)) {
                return false;
            }
            push_names(target, pending);
            if (target[0] == '/') dir = open_path(AT_FDCWD, "/");
            continue;
        }
        dir = open_path(dir.get(), name.c_str());
    }
    return static_cast<bool>(dir);
}

}  // namespace

bool locate(const std::string& path, unique_fd& dir, std::string& name) {
    std::string directory;
    split(path, directory, name);
    int hops = 0;
    // Without a link on the way, as for nearly every run, one call opens the directory.
    unique_fd at = open_without_links(directory);
    bool readable = static_cast<bool>(at);
    if (!readable) {
        at = open_path(AT_FDCWD, ".");
        if (!walk(at, directory, hops)) return false;
    }
    for (;;) {
        if (name.empty() || name == "." || name == "..") return false;
        struct stat status {};
        if (fstatat(at.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return false;
            break;
        }
        if (!S_ISLNK(status.st_mode)) break;
        std::string target;
        if (++hops > max_links || !may_follow(at.get(), status) ||
            !read_link(at.get(), name, static_cast<std::size_t>(status.st_size), target)) {
            return false;
        }
        split(target, directory, name);
        if (directory.empty()) continue;
        if (!walk(at, directory, hops)) return false;
        readable = false;
    }
    dir = readable ? std::move(at) : unique_fd(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(dir);
}

bool make_directory(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string directory;
    std::string name;
    split(trimmed, directory, name);
    unique_fd at = open_path(AT_FDCWD, ".");
    int hops = 0;
    if (name.empty() || !walk(at, directory, hops)) return false;
    return mkdirat(at.get(), name.c_str(), 0777) == 0;
}

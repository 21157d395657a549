#include "platform/posix/directory_walk.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

void split_path(const std::string& path, std::string& directory, std::string& name) {
    const auto slash = path.rfind('/');
    directory = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

unique_fd open_directory_path(int at, const char* name) {
    return unique_fd(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool follow_link(int dir, const std::string& name, const struct stat& link, int& hops, std::string& target) {
    return ++hops <= max_links && may_follow(dir, link) &&
           read_link(dir, name, static_cast<std::size_t>(link.st_size), target);
}

bool walk_to_directory(unique_fd& dir, const std::string& path, int& hops) {
    std::vector<std::string> pending;
    push_names(path, pending);
    if (!path.empty() && path[0] == '/') dir = open_directory_path(AT_FDCWD, "/");
    while (dir && !pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        struct stat status {};
        if (name != ".." && fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            std::string target;
            if (!follow_link(dir.get(), name, status, hops, target)) return false;
            push_names(target, pending);
            if (target[0] == '/') dir = open_directory_path(AT_FDCWD, "/");
            continue;
        }
        dir = open_directory_path(dir.get(), name.c_str());
    }
    return static_cast<bool>(dir);
}

bool make_directory(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string directory;
    std::string name;
    split_path(trimmed, directory, name);
    unique_fd at = open_directory_path(AT_FDCWD, ".");
    int hops = 0;
    if (name.empty() || !walk_to_directory(at, directory, hops)) return false;
    return mkdirat(at.get(), name.c_str(), 0777) == 0;
}

#include "platform/posix/profile/renames.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/system_calls.h"

outcome rename_without_replacing(file_system& fs, int dir, const std::string& from, const std::string& to,
                                 int injected) {
    constexpr outcome refused = failed_at(failed_step::place);
    if (fs.no_replace) {
        if (rename_file(dir, from, to, RENAME_NOREPLACE, injected) == 0) return done;
        if (errno == EEXIST) return changed;
        if (!learn(fs, feature::no_replace, errno)) return refused;
    }
    // Without the no-replace a hard link is one: a file made at to meanwhile stays.
    if (fs.links) {
        if (linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
            std::ignore = unlinkat(dir, from.c_str(), 0);
            return done;
        }
        if (errno == EEXIST) return changed;
        std::ignore = learn(fs, feature::links, errno);
    }
    // Neither: only while to is still free.
    struct stat taken {};
    if (fstatat(dir, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return changed;
    if (errno != ENOENT) return refused;
    return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? done : refused;
}

bool is_mount_point(int dir, const std::string& name) {
    // The mount each lies on, by the kernel's own numbers: a file bound over its name lies on
    // a mount of its own. Where file handles are refused the mount's number is still given.
    const auto mount_of = [](int at, const char* path, int flags, int& mount) {
        // A handle of MAX_HANDLE_SZ bytes after its header, in storage aligned for the header.
        alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
        auto* handle = reinterpret_cast<file_handle*>(storage);
        handle->handle_bytes = MAX_HANDLE_SZ;
        return name_to_handle_at(at, path, handle, &mount, flags) == 0 || errno == EOPNOTSUPP;
    };
    int directory = -1;
    int file = -1;
    return mount_of(dir, "", AT_EMPTY_PATH, directory) && mount_of(dir, name.c_str(), 0, file) && directory != file;
}

bool remove_if_same(int dir, const std::string& name, const struct stat& seen) {
    struct stat now {};
    if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, seen)) return true;
    return unlinkat(dir, name.c_str(), 0) == 0;
}

// File attributes, directory creation and full names.
#include <sys/stat.h>

#include <cstring>

#include "platform/posix/directory_walk.h"
#include "platform/posix/dry_run.h"
#include "platform/posix/native_path.h"
#include "platform/services.h"

DWORD GetFileAttributesA(LPCSTR path) {
    const std::string native = native_path(path);
    DWORD planned = 0;
    if (planned_attributes(native, planned)) return planned;
    struct stat status {};
    if (stat(native.c_str(), &status) != 0) {
        return INVALID_FILE_ATTRIBUTES;
    }
    // Read-only is the mode itself, the same for every user: no write bit for anyone.
    const bool read_only = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    DWORD attributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (read_only) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Its parent is reached as the profile writer reaches the file's directory (directory_walk.h), so
// a link another user planted on the way cannot steer where it is made.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
    if (in_dry_run()) return plan_directory(native_path(path)) ? 1 : 0;
    return make_directory(native_path(path)) ? 1 : 0;
}

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR*) {
    const std::size_t length = std::strlen(path);
    if (length >= 0xFFFFFFFFu) return 0;  // cannot be told in a DWORD
    if (buffer == nullptr || size <= length) return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, path, length + 1);
    return static_cast<DWORD>(length);
}

// File attributes, directory creation, the profile write and full names, through the set of file
// services in use (file_services.h).
#include <sys/stat.h>

#include <cstring>

#include "platform/posix/directory_walk.h"
#include "platform/posix/file_services.h"
#include "platform/posix/native_path.h"
#include "platform/posix/profile/writer.h"
#include "platform/services.h"

namespace {

DWORD disk_attributes(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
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
constexpr file_services disk{disk_attributes, make_directory, write_profile_string, run_has_written};

// Constant-initialized: no constructor runs before main.
const file_services* in_use = &disk;

}  // namespace

const file_services& disk_services() { return disk; }

void use_file_services(const file_services& services) { in_use = &services; }

const file_services& file_services_in_use() { return *in_use; }

DWORD GetFileAttributesA(LPCSTR path) { return in_use->attributes(native_path(path)); }

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) { return in_use->make_directory(native_path(path)) ? 1 : 0; }

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    return in_use->write_profile_string(section, key, value, file);
}

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR*) {
    const std::size_t length = std::strlen(path);
    if (length >= 0xFFFFFFFFu) return 0;  // cannot be told in a DWORD
    if (buffer == nullptr || size <= length) return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, path, length + 1);
    return static_cast<DWORD>(length);
}

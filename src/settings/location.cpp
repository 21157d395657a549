#include "settings/location.h"

#include <cstring>
#include <limits>

#include "platform/environment.h"
#include "platform/memory.h"
#include "platform/warn.h"

namespace {

constexpr char HOME_VARIABLE[] = "HOME";
constexpr char PERSONAL_VALUE[] = "Personal";
constexpr char ASPELL_SUBDIRECTORY[] = "\\aspell";

// A zeroed buffer one byte longer than size, so whatever a service copies into its first size
// bytes is always followed by a terminator.
std::string terminated_buffer(DWORD size) {
    if (size >= std::numeric_limits<std::string::size_type>::max() - 1) {
        out_of_memory();
    }
    return std::string(static_cast<std::string::size_type>(size) + 1, '\0');
}

// The buffer's content up to its first terminator.
void keep_c_string(std::string& buffer) { buffer.resize(std::strlen(buffer.c_str())); }

}  // namespace

void trim_trailing_backslashes(std::string& value) {
    std::string::size_type keep = 0;
    std::string::size_type i = 0;
    while (i < value.size()) {
        const auto code = static_cast<BYTE>(value[i]);
        if (IsDBCSLeadByte(code) && i + 1 < value.size()) {
            i += 2;
            keep = i;
        } else {
            i += 1;
            if (code != '\\') {
                keep = i;
            }
        }
    }
    value.resize(keep);
}

namespace {

// The registry's documents folder, trimmed, plus "\aspell". Warns and returns false when it cannot
// be read, or is empty once trimmed: "\aspell" alone would be the root of whatever drive is current.
bool documents_settings_directory(std::string& directory) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, SHELL_FOLDERS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        warn(MSG_DOCUMENTS_NOT_OPENED);
        return false;
    }
    // The value is taken as stored, whatever its type: the buffer is zeroed and one byte longer
    // than the value, so a value stored without a terminator still ends inside it.
    DWORD size = 0;
    if (RegQueryValueExA(key, PERSONAL_VALUE, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        RegCloseKey(key);
        warn(MSG_VALUE_SIZE_FAILED);
        return false;
    }
    std::string documents = terminated_buffer(size);
    DWORD read_size = size;
    if (RegQueryValueExA(key, PERSONAL_VALUE, nullptr, nullptr, reinterpret_cast<LPBYTE>(documents.data()),
                         &read_size) != ERROR_SUCCESS) {
        RegCloseKey(key);
        warn(MSG_VALUE_READ_FAILED);
        return false;
    }
    RegCloseKey(key);
    keep_c_string(documents);
    trim_trailing_backslashes(documents);
    if (documents.empty()) {
        warn(MSG_VALUE_READ_FAILED);
        return false;
    }
    documents += ASPELL_SUBDIRECTORY;
    directory.swap(documents);
    return true;
}

// directory as the file services resolve it (absolute; trailing spaces and dots of its last name
// dropped, as creating it would), so one string names it for every later call. Warns and returns
// false when it cannot be resolved or its settings file would reach the platform's path limit.
bool resolve_full_name(std::string& directory) {
    // An empty name or a drive alone ("C:") is a root here, not the drive's working directory.
    std::string name = directory;
    if (name.empty() || name.back() == ':') {
        name += '\\';
    }
    char probe[1] = {'\0'};
    const DWORD needed = GetFullPathNameA(name.c_str(), 1, probe, nullptr);
    std::string full = terminated_buffer(needed);
    const DWORD length = needed == 0 ? 0 : GetFullPathNameA(name.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) {
        warn(MSG_DOCUMENTS_READ_ONLY);
        return false;
    }
    keep_c_string(full);
    trim_trailing_backslashes(full);
    if (full.size() + std::strlen(SETTINGS_FILE_NAME) >= MAX_PATH) {
        warn(MSG_DOCUMENTS_READ_ONLY);
        return false;
    }
    directory.swap(full);
    return true;
}

}  // namespace

bool resolve_settings_directory(std::string& path) {
    std::string directory;
    bool exact = true;
    if (read_environment_variable(HOME_VARIABLE, directory, exact)) {
        // A HOME the ANSI code page cannot spell names another folder in every ANSI call.
        if (!exact) {
            warn(MSG_DOCUMENTS_READ_ONLY);
            return false;
        }
        trim_trailing_backslashes(directory);
    } else if (!documents_settings_directory(directory)) {
        return false;
    }
    if (!resolve_full_name(directory)) {
        return false;
    }
    path.swap(directory);
    return true;
}

bool prepare_settings_directory(const std::string& directory, DWORD& directory_attributes) {
    directory_attributes = GetFileAttributesA(directory.c_str());
    if (directory_attributes == INVALID_FILE_ATTRIBUTES) {
        // A failed creation shows up as a failed probe of the file.
        CreateDirectoryA(directory.c_str(), nullptr);
        return true;
    }
    if ((directory_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;
    }
    warn(MSG_FILE_IN_THE_WAY);
    return false;
}

bool preflight_settings_file(const std::string& path, DWORD directory_attributes) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        warn(MSG_SETTINGS_FILE_IS_DIRECTORY);
        return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        warn(MSG_SETTINGS_FILE_READ_ONLY);
        return false;
    }
    if (WritePrivateProfileStringA("NOCHECK", ".txt", "0", path.c_str()) != 0) {
        return true;
    }
    // All ones when the directory was absent: a directory that could not be created lands here.
    if ((directory_attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        warn(MSG_DOCUMENTS_READ_ONLY);
        return false;
    }
    // Not fatal here: the first write of the content stages reports it.
    return true;
}

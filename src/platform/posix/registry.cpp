// A read-only registry of one key and one value: Shell Folders\Personal, the user's documents
// folder as xdg-user-dirs defines it.

#include <cstring>
#include <string>

#include "platform/posix/ascii_case.h"
#include "platform/posix/documents.h"
#include "platform/services.h"

struct registry_key {
    std::string personal;
};

namespace {

constexpr char SHELL_FOLDERS[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    if (key != HKEY_CURRENT_USER || subkey == nullptr || !equal_ignoring_case(subkey, SHELL_FOLDERS)) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::string folder;
    if (!find_documents_folder(folder)) return ERROR_FILE_NOT_FOUND;
    *result = new registry_key{std::move(folder)};
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (key == nullptr || key == HKEY_CURRENT_USER) return ERROR_INVALID_PARAMETER;
    if (name == nullptr || !equal_ignoring_case(name, "Personal")) return ERROR_FILE_NOT_FOUND;
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    const std::size_t needed = key->personal.size() + 1;
    if (needed > 0xFFFFFFFFu) return ERROR_MORE_DATA;
    if (type != nullptr) *type = REG_SZ;
    if (size == nullptr) return ERROR_SUCCESS;
    const DWORD available = *size;
    *size = static_cast<DWORD>(needed);
    if (data == nullptr) return ERROR_SUCCESS;
    if (available < needed) return ERROR_MORE_DATA;
    std::memcpy(data, key->personal.c_str(), needed);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (key == nullptr || key == HKEY_CURRENT_USER) return ERROR_INVALID_PARAMETER;
    delete key;
    return ERROR_SUCCESS;
}

/*
 * Answers the environment, registry, path, directory and settings-file calls from memory, so the
 * logic under test runs without touching the machine. Apart from IsDBCSLeadByte, each service
 * function first logs its call and then answers from the one shared fake_state, which a test fills
 * in beforehand. Created directories and profile writes go back into that state, so later calls
 * see them. Without reset_fake() between tests, one test's state leaks into the next.
 */
#include "fake_services.h"

#include "platform/environment.h"
#include "platform/warn.h"

#include <algorithm>
#include <cstring>

struct registry_key {
    int unused;
};

namespace {

// Building a std::string from a null pointer is undefined, so a null argument is logged as
// "(null)".
std::string text_or_null(const char* text) { return text == nullptr ? "(null)" : text; }

}  // namespace

fake_state& fake() {
    static fake_state state;
    return state;
}

void reset_fake() { fake() = fake_state{}; }

std::string describe_profile() {
    std::string out;
    for (const auto& [name, keys] : fake().profile) {
        out += "[" + name + "]";
        for (const auto& [key, value] : keys) out += key + "=" + value + ";";
    }
    return out;
}

bool read_environment_variable(const char* name, std::string& value, bool& exact) {
    fake().calls.push_back("read_environment_variable " + text_or_null(name));
    const auto found = fake().environment.find(name);
    // An empty variable counts as unset; value and exact are then left untouched.
    if (found == fake().environment.end() || found->second.empty()) return false;
    value = found->second;
    exact = fake().inexact_variables.count(name) == 0;
    return true;
}

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* file_part) {
    fake().calls.push_back("GetFullPathNameA " + text_or_null(path) + " " + std::to_string(size) +
                           (file_part != nullptr ? " file_part" : ""));
    if (fake().full_name_fails) return 0;
    const auto found = fake().full_names.find(path);
    const std::string full = found == fake().full_names.end() ? path : found->second;
    // Too small a buffer yields the size needed with the terminator; success yields the length
    // without it. For C:\home\me, size 1 returns 11, and size 11 copies 11 bytes and returns 10.
    if (size <= full.size()) return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    return static_cast<DWORD>(full.size());
}

BOOL IsDBCSLeadByte(BYTE code) {
    return fake().cp932 && ((code >= 0x81 && code <= 0x9F) || (code >= 0xE0 && code <= 0xFC));
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD options, REGSAM access, PHKEY result) {
    fake().calls.push_back(std::string("RegOpenKeyExA ") + (key == HKEY_CURRENT_USER ? "HKCU " : "? ") +
                           text_or_null(subkey) + " " + std::to_string(options) + " " + std::to_string(access));
    if (fake().open_key_result != ERROR_SUCCESS) return fake().open_key_result;
    *result = new registry_key{0};
    // Paired with the decrement in RegCloseKey, so a count above zero afterwards means a key was
    // left open.
    ++fake().open_keys;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    fake().calls.push_back("RegQueryValueExA " + text_or_null(name) + (data == nullptr ? " size" : " read") +
                           (reserved != nullptr || type != nullptr ? " extra" : ""));
    const std::string& value = fake().personal;
    // A null buffer asks for the size, and a second call reads. Each step has its own scripted
    // result, so either can fail alone.
    if (data == nullptr) {
        if (fake().query_size_result != ERROR_SUCCESS) return fake().query_size_result;
        *size = static_cast<DWORD>(value.size());
        return ERROR_SUCCESS;
    }
    if (fake().query_read_result != ERROR_SUCCESS) return fake().query_read_result;
    if (*size < value.size()) return ERROR_MORE_DATA;
    // Copies the stored bytes as they are: a value without a terminator reaches the caller without
    // one.
    std::memcpy(data, value.data(), value.size());
    *size = static_cast<DWORD>(value.size());
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    fake().calls.push_back("RegCloseKey");
    delete key;
    --fake().open_keys;
    return ERROR_SUCCESS;
}

DWORD GetFileAttributesA(LPCSTR path) {
    fake().calls.push_back("GetFileAttributesA " + text_or_null(path));
    const auto found = fake().attributes.find(path);
    return found == fake().attributes.end() ? INVALID_FILE_ATTRIBUTES : found->second;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
    fake().calls.push_back("CreateDirectoryA " + text_or_null(path) + (security != nullptr ? " security" : ""));
    if (!fake().create_directory_succeeds) return 0;
    fake().attributes[path] = FILE_ATTRIBUTE_DIRECTORY;
    return 1;
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    fake().calls.push_back("WritePrivateProfileStringA " + text_or_null(section) + " " + text_or_null(key) + " " +
                           text_or_null(value) + " " + text_or_null(file));
    // The index advances on failed calls too, so {0} fails the first write alone. A failed write
    // leaves the profile unchanged.
    if (fake().failing_writes.count(fake().write_calls++) != 0) return 0;
    auto& sections = fake().profile;
    const auto named = [&](const fake_section& s) { return s.first == section; };
    // A null key removes the whole section, and succeeds even when there is none.
    if (key == nullptr) {
        sections.erase(std::remove_if(sections.begin(), sections.end(), named), sections.end());
        return 1;
    }
    auto found = std::find_if(sections.begin(), sections.end(), named);
    // insert may move the vector's storage, so its returned iterator must replace the old one.
    if (found == sections.end()) found = sections.insert(sections.end(), fake_section{section, {}});
    auto& keys = found->second;
    const auto existing = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (value == nullptr) {
        if (existing != keys.end()) keys.erase(existing);
    } else if (existing != keys.end()) {
        existing->second = value;
    } else {
        keys.emplace_back(key, value);
    }
    return 1;
}

void warn(const warning& shown) {
    // The log gets just the word warn, so checks on call order don't depend on message text.
    fake().calls.push_back("warn");
    fake().messages.push_back({text_or_null(shown.text), text_or_null(shown.caption), text_or_null(shown.meaning)});
}

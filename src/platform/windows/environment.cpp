// The environment on Windows. Read as UTF-16 and converted here: the ANSI service would hand back
// a best fit (é as e on code page 932) without saying so, and Wine's cuts a double-byte result
// at its UTF-16 length.
#include "platform/environment.h"

#include "platform/services.h"

namespace {

// wide in the ANSI code page; false when the code page cannot hold it exactly.
bool to_ansi_exactly(const std::wstring& wide, std::string& ansi) {
    const UINT code_page = GetACP();
    // UTF-8 takes neither the flag nor the default-character report; it fails on what it cannot hold.
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* report = utf8 ? nullptr : &used_default;
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(code_page, flags, wide.data(), length, nullptr, 0, nullptr, report);
    if (size <= 0 || used_default) {
        return false;
    }
    ansi.assign(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(code_page, flags, wide.data(), length, ansi.data(), size, nullptr, report) != size ||
        used_default) {
        return false;
    }
    // Back again, as every ANSI call will: anything the code page spells another way shows here.
    const int back = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, ansi.data(), size, nullptr, 0);
    if (back != length) {
        return false;
    }
    std::wstring round_trip(static_cast<std::size_t>(back), L'\0');
    MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, ansi.data(), size, round_trip.data(), back);
    return round_trip == wide;
}

}  // namespace

bool read_environment_variable(const char* name, std::string& value, bool& exact) {
    // The names the logic asks for are ASCII.
    std::wstring wide_name;
    for (const char* c = name; *c != '\0'; ++c) {
        wide_name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
    const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed <= 1) {
        return false;
    }
    std::wstring wide(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), wide.data(), needed);
    if (length == 0 || length >= needed) {
        return false;  // nothing in this one-thread program changes it between the two calls
    }
    wide.resize(length);
    exact = to_ansi_exactly(wide, value);
    return true;
}

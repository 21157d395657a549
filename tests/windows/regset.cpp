// Test helper: stores a value under the current user's Explorer "Shell Folders" key through the
// ANSI registry service, so the bytes reach the registry exactly as given, whatever the console's
// code page would have done to a command-line argument.
//
// usage: regset NAME sz|binary HEXBYTES    or    regset NAME delete
//   sz      the bytes are a string in the ANSI code page; the terminator is added
//   binary  the bytes are stored as REG_BINARY, as they are, with no terminator
//   delete  the value is removed
// Exit status 0 on success, 2 on bad usage, 1 when the registry refuses.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char SHELL_FOLDERS[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool decode_hex(const char* text, std::string& bytes) {
    const std::size_t length = std::strlen(text);
    if (length % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < length; i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool remove = argc == 3 && std::strcmp(argv[2], "delete") == 0;
    std::string bytes;
    if (!remove && (argc != 4 || !decode_hex(argv[3], bytes))) {
        std::fprintf(stderr, "usage: regset NAME sz|binary HEXBYTES, or regset NAME delete\n");
        return 2;
    }
    DWORD type = 0;
    if (remove) {
        type = REG_NONE;
    } else if (std::strcmp(argv[2], "sz") == 0) {
        type = REG_SZ;
        bytes.push_back('\0');
    } else if (std::strcmp(argv[2], "binary") == 0) {
        type = REG_BINARY;
    } else {
        std::fprintf(stderr, "regset: unknown type %s\n", argv[2]);
        return 2;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, SHELL_FOLDERS, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        std::fprintf(stderr, "regset: cannot open the key\n");
        return 1;
    }
    const LONG stored = remove ? RegDeleteValueA(key, argv[1])
                               : RegSetValueExA(key, argv[1], 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                                static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    if (stored != ERROR_SUCCESS) {
        std::fprintf(stderr, "regset: cannot store the value (%ld)\n", static_cast<long>(stored));
        return 1;
    }
    return 0;
}

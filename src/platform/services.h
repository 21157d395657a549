// The system services the program logic calls, in their ANSI forms.
// On Windows they are the real ones from <windows.h>. Elsewhere this header declares the same names
// with the same contracts, and a platform layer (or a test fake) supplies them at link time.
#pragma once

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else

#include <climits>
#include <cstdint>

using BOOL = int;
using BYTE = unsigned char;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using LPBYTE = BYTE*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using LPSTR = char*;
using REGSAM = DWORD;

struct registry_key;  // defined by whichever layer supplies the registry
using HKEY = registry_key*;
using PHKEY = HKEY*;
struct instance_handle;
using HINSTANCE = instance_handle*;
struct security_attributes;
using LPSECURITY_ATTRIBUTES = security_attributes*;

#define WINAPI
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr REGSAM KEY_READ = 0x20019;
constexpr DWORD REG_SZ = 1;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr int SW_SHOWDEFAULT = 10;
// The longest path the file services take is one character shorter: the kernel's limit.
constexpr DWORD MAX_PATH = PATH_MAX;

// True when byte starts a double-byte character of the ANSI code page.
BOOL IsDBCSLeadByte(BYTE byte);

// Opens a registry key for reading; ERROR_SUCCESS and *result set, or an error code.
LONG RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD options, REGSAM access, PHKEY result);
// Without data: *size = bytes of the value. With data: copies at most *size bytes, or
// ERROR_MORE_DATA when they do not fit; *size = bytes of the value either way.
LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegCloseKey(HKEY key);

// The full name of path as the file services resolve it. Here every path is already the one they
// use: copies path and its terminator when size is larger than its length and returns that length;
// otherwise returns the bytes needed, terminator included. file_part is left alone.
DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* file_part);

// The attribute word of path (links followed), or INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesA(LPCSTR path);
// Creates the last component of path; non-zero on success.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);

// Sets key to value in section; with no value removes the key; with no key removes every section
// of that name. A missing file is created, empty after a removal (the directory never is).
// Non-zero when the file holds the result; zero when it may not, and the caller warns.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

// The program's entry point, called by the platform's start-up with the command line.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show);

#endif

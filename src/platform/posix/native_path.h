// Windows-form paths of the logic, as POSIX paths.
#pragma once

#include <string>

// path with each backslash turned into '/'. Walks it a character at a time in the ANSI code page,
// so the second byte of a double-byte character stays as it is.
std::string native_path(const char* path);

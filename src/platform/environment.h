// The environment as the logic reads it: in the ANSI code page, and only where that code page can
// spell the value exactly. Each platform has its own file (windows/environment.cpp on
// Windows, posix/environment.cpp elsewhere), chosen by the build.
#pragma once

#include <string>

// False when the variable name is unset or empty. Otherwise true, value its text in the ANSI code
// page, and exact false when that code page lacks one of its characters: value then names
// something else (a best fit or a stand-in) and must not be used as a path.
bool read_environment_variable(const char* name, std::string& value, bool& exact);

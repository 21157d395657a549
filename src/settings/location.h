// Where the settings file lives, and the checks made before anything in it is changed.
#pragma once

#include <string>

#include "platform/services.h"
#include "settings/warnings.h"

constexpr char SHELL_FOLDERS_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char SETTINGS_FILE_NAME[] = "\\orthoshim.ini";

// Removes trailing backslashes from value. Walks it from the start a character at a time in the
// ANSI code page, so the second byte of a double-byte character is never taken for one.
void trim_trailing_backslashes(std::string& value);

// Sets path to the settings directory: HOME when set and non-empty, else the registry's
// My Documents folder plus "\aspell", trailing backslashes trimmed, then resolved to its full name
// once; never ends in a backslash. Warns and returns false on failure: a HOME the ANSI code page
// cannot spell exactly, an empty documents folder, or a settings file path of MAX_PATH or more.
bool resolve_settings_directory(std::string& path);

// Records the directory's attribute word (all ones when absent) and creates the directory when
// absent. Warns and returns false when a non-directory is in the way.
bool prepare_settings_directory(const std::string& directory, DWORD& directory_attributes);

// Rejects a directory or read-only file at path, then probes it with NOCHECK ".txt"="0".
// A failed probe is fatal only when directory_attributes has the read-only bit.
bool preflight_settings_file(const std::string& path, DWORD directory_attributes);

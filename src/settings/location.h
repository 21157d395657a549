// Where the settings file lives, and the checks made before anything in it is changed.
#pragma once

#include <string>

#include "platform/services.h"

constexpr char SHELL_FOLDERS_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char SETTINGS_FILE_NAME[] = "\\orthoshim.ini";

// Warning texts, code page 932.
// "マイドキュメントを開けませんでした"
constexpr char MSG_DOCUMENTS_NOT_OPENED[] =
    "\x83\x7d\x83\x43\x83\x68\x83\x4c\x83\x85\x83\x81\x83\x93\x83\x67\x82\xf0\x8a\x4a\x82\xaf"
    "\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd";
// "レジストリ・キーのサイズが取得できませんでした"
constexpr char MSG_VALUE_SIZE_FAILED[] =
    "\x83\x8c\x83\x57\x83\x58\x83\x67\x83\x8a\x81\x45\x83\x4c\x81\x5b\x82\xcc\x83\x54\x83\x43"
    "\x83\x59\x82\xaa\x8e\xe6\x93\xbe\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd";
// "レジストリ・キーが取得できませんでした."
constexpr char MSG_VALUE_READ_FAILED[] =
    "\x83\x8c\x83\x57\x83\x58\x83\x67\x83\x8a\x81\x45\x83\x4c\x81\x5b\x82\xaa\x8e\xe6\x93\xbe"
    "\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd.";
// "同名のファイルが既に存在します"
constexpr char MSG_FILE_IN_THE_WAY[] =
    "\x93\xaf\x96\xbc\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8a\xf9\x82\xc9\x91\xb6"
    "\x8d\xdd\x82\xb5\x82\xdc\x82\xb7";
// "orthoshim.ini という名のディレクトリが存在します"
constexpr char MSG_SETTINGS_FILE_IS_DIRECTORY[] =
    "orthoshim.ini \x82\xc6\x82\xa2\x82\xa4\x96\xbc\x82\xcc\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67"
    "\x83\x8a\x82\xaa\x91\xb6\x8d\xdd\x82\xb5\x82\xdc\x82\xb7";
// "orthoshim.ini は読み込み専用です"
constexpr char MSG_SETTINGS_FILE_READ_ONLY[] =
    "orthoshim.ini \x82\xcd\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x90\xea\x97\x70\x82\xc5\x82\xb7";
// "マイドキュメントが読み取り専用です"
constexpr char MSG_DOCUMENTS_READ_ONLY[] =
    "\x83\x7d\x83\x43\x83\x68\x83\x4c\x83\x85\x83\x81\x83\x93\x83\x67\x82\xaa\x93\xc7\x82\xdd"
    "\x8e\xe6\x82\xe8\x90\xea\x97\x70\x82\xc5\x82\xb7";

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

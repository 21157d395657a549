// Test helper: runs the Windows build under Wine in a prefix of its own, and reads back what the
// program did: its exit status, its files and the MessageBoxA/MessageBoxW calls traced by Wine's
// relay channel.
#pragma once

#include <string>
#include <vector>

// Where the tools and the programs were found at configure time ("" when absent).
struct wine_tools {
    std::string wine;
    std::string wineserver;
    std::string program;       // orthoshim-init.exe
    std::string regset;        // regset.exe
    std::string profile_call;  // profile_call.exe
};

wine_tools configured_wine_tools();

// Why the Wine tests cannot run here ("" when they can): a missing tool, program or locale.
std::string missing_wine_requirement(const wine_tools& tools);

// The same for a 64-bit prefix, which needs wine64 too.
std::string missing_wow64_requirement(const wine_tools& tools);

// The names in a directory, sorted; none when it cannot be read.
std::vector<std::string> directory_entries(const std::string& directory);

// For a test process that cannot run here: says why on standard error and gives its exit status,
// 77 (skipped) normally, 1 under CI (CI=true), where a skip would hide a missing tool.
int skip_or_fail(const std::string& missing);

// The locales the program runs under: Japanese (ANSI code page 932, the default) and one that Wine
// takes for en-US (code page 1252). A prefix's processes each follow their own.
inline constexpr char WINE_LOCALE_JAPANESE[] = "ja_JP.UTF-8";
inline constexpr char WINE_LOCALE_ENGLISH[] = "C.UTF-8";

// A prefix booted once per test process, under ja_JP.UTF-8 so the ANSI code page is 932.
struct wine_prefix {
    wine_tools tools;
    std::string root;                    // everything of this run: prefix, Unix home, working directory
    std::string prefix;                  // WINEPREFIX
    std::string cwd;                     // an empty directory: no cmd.exe or reg.exe shadows Wine's own
    std::string architecture = "win32";  // WINEARCH: win64 runs the program through WoW64
};

// Makes a new prefix of that architecture under parent_directory; false (with the tools' output
// in log) on failure.
bool boot_wine_prefix(const wine_tools& tools, const std::string& parent_directory, wine_prefix& out, std::string& log,
                      const std::string& architecture = "win32");
// Waits until every process of the prefix has ended (a program that starts another and exits).
void wait_for_wine_processes(const wine_prefix& prefix);
// Stops the prefix's wineserver and removes the whole run directory.
void remove_wine_prefix(const wine_prefix& prefix);

// The Unix path of a path under C:\ ("home/me" gives <prefix>/drive_c/home/me).
std::string drive_c(const wine_prefix& prefix, const std::string& relative);

struct message_box_call {
    std::string owner;  // the owner window as printed, "00000000" for none
    std::string text;   // MessageBoxA: the bytes the program passed
    std::string caption;
    unsigned type = 0;
    std::string function;      // "MessageBoxA" or "MessageBoxW"
    std::u16string wide_text;  // MessageBoxW: the UTF-16 the program passed
    std::u16string wide_caption;
};

struct wine_result {
    int exit_status = -1;
    std::vector<message_box_call> boxes;
    bool trace_complete = true;  // false when a traced call could not be read back
    std::string output;          // everything Wine printed, for failure messages
};

// Runs orthoshim-init.exe under locale ("" for Japanese). With home empty, the Windows environment
// has no HOME; otherwise it is set to exactly that text through cmd.exe.
wine_result run_program_under_wine(const wine_prefix& prefix, const std::string& home, const std::string& locale = "");

// The same for any Windows program given by its Unix path, with its arguments (an installer that
// runs orthoshim-init.exe): every process it starts is traced too. With home given, the command
// line goes through cmd.exe as it is: no argument may contain a space.
wine_result run_traced_under_wine(const wine_prefix& prefix, const std::string& program,
                                  const std::vector<std::string>& arguments, const std::string& home,
                                  const std::string& locale = "");

// The path of a Unix file as Windows programs in any prefix see it, through drive Z:.
std::string windows_path(const std::string& unix_path);

// Runs a Windows command (Wine's own reg, attrib, or a helper given by path) under locale ("" for
// Japanese); its exit status.
int run_wine_command(const wine_prefix& prefix, const std::vector<std::string>& arguments,
                     std::string* output = nullptr, const std::string& locale = "");

// Stores Personal under Shell Folders with exactly these bytes: type "sz" (terminator added) or
// "binary" (none); "delete" removes the value. True when the helper succeeded.
bool set_personal(const wine_prefix& prefix, const std::string& type, const std::string& bytes);

// Makes one WritePrivateProfileStringA call under Wine through profile_call.exe, with the file's
// Windows path and nullptr for an argument not passed; true when the call returned non-zero.
bool wine_profile_call(const wine_prefix& prefix, const std::string& file, const char* section, const char* key,
                       const char* value);

// The MessageBoxA and MessageBoxW calls in a relay trace; complete=false when a line could not be
// parsed.
std::vector<message_box_call> parse_message_box_calls(const std::string& trace, bool& complete);

// A UTF-8 text as UTF-16, for comparing with what MessageBoxW was given.
std::u16string utf16(const std::string& utf8);

// The prefix that wine_main.cpp boots for the whole test process.
const wine_prefix& shared_wine_prefix();

// "" when the texts are equal; otherwise the first line where they differ, from both sides, with
// line breaks and other control bytes made visible. Keeps failure messages short for whole files.
std::string first_difference(const std::string& actual, const std::string& expected);

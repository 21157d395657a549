#include "wine_support.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cp932.h"
#include "run_program.h"
#include "skip_or_fail.h"

extern char** environ;

namespace {

constexpr char JAPANESE_LOCALE[] = "ja_JP.UTF-8";
constexpr char RELAY_CALL[] = "Call user32.MessageBox";

bool is_executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

bool is_file(const std::string& path) {
    struct stat status {};
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The caller's environment without anything that would let Wine reach the user's display, home,
// prefix or locale; then the settings of this prefix.
std::vector<std::string> wine_environment(const wine_prefix& prefix, const std::string& debug,
                                          const std::string& locale = JAPANESE_LOCALE) {
    static const char* const dropped[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "WINE",
                                          "LANG=",    "LANGUAGE=",        "LC_",   "XDG_"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool keep = true;
        for (const char* name : dropped) {
            keep = keep && !starts_with(*entry, name);
        }
        if (keep) {
            environment.emplace_back(*entry);
        }
    }
    // Wine links the profile's Documents and Desktop to the Unix home: keep them inside the run.
    environment.push_back("HOME=" + prefix.root + "/home");
    environment.push_back("XDG_CONFIG_HOME=" + prefix.root + "/home/.config");
    environment.push_back("WINEPREFIX=" + prefix.prefix);
    environment.push_back("WINEARCH=" + prefix.architecture);
    environment.push_back("WINEDEBUG=" + debug);
    environment.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    environment.push_back("LANG=" + locale);
    environment.push_back("LC_ALL=" + locale);
    return environment;
}

program_result run_wine(const wine_prefix& prefix, const std::vector<std::string>& arguments, const std::string& debug,
                        const std::string& locale = "") {
    std::vector<std::string> argv{prefix.tools.wine};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, wine_environment(prefix, debug, locale.empty() ? JAPANESE_LOCALE : locale), prefix.cwd);
}

// Reads `HEXADDR "escaped text"` at pos, as Wine's relay prints a string argument.
bool parse_string_argument(const std::string& line, std::size_t& pos, std::string& text) {
    while (pos < line.size() && std::isxdigit(static_cast<unsigned char>(line[pos])) != 0) {
        ++pos;
    }
    if (line.compare(pos, 2, " \"") != 0) {
        return false;
    }
    pos += 2;
    text.clear();
    while (pos < line.size() && line[pos] != '"') {
        if (line[pos] != '\\') {
            text.push_back(line[pos++]);
            continue;
        }
        if (pos + 1 >= line.size()) {
            return false;
        }
        const char escaped = line[pos + 1];
        pos += 2;
        if (escaped == 'x') {
            const std::string digits = line.substr(pos, 2);
            char* end = nullptr;
            const unsigned long byte = std::strtoul(digits.c_str(), &end, 16);
            if (digits.size() != 2 || end != digits.c_str() + 2) {
                return false;
            }
            text.push_back(static_cast<char>(byte));
            pos += 2;
        } else if (escaped == 'n') {
            text.push_back('\n');
        } else if (escaped == 'r') {
            text.push_back('\r');
        } else if (escaped == 't') {
            text.push_back('\t');
        } else {
            text.push_back(escaped);
        }
    }
    if (pos >= line.size()) {
        return false;
    }
    ++pos;  // the closing quote; a shortened string would go on with "..." and fail below
    return true;
}

// Reads `HEXADDR L"escaped text"` at pos, as Wine's relay prints a wide string argument: a
// character outside printable ASCII is a backslash and four hex digits.
bool parse_wide_string_argument(const std::string& line, std::size_t& pos, std::u16string& text) {
    while (pos < line.size() && std::isxdigit(static_cast<unsigned char>(line[pos])) != 0) {
        ++pos;
    }
    if (line.compare(pos, 3, " L\"") != 0) {
        return false;
    }
    pos += 3;
    text.clear();
    while (pos < line.size() && line[pos] != '"') {
        if (line[pos] != '\\') {
            text.push_back(static_cast<unsigned char>(line[pos++]));
            continue;
        }
        if (pos + 1 >= line.size()) {
            return false;
        }
        const char escaped = line[pos + 1];
        if (escaped == 'n' || escaped == 'r' || escaped == 't' || escaped == '"' || escaped == '\\') {
            text.push_back(escaped == 'n' ? u'\n' : escaped == 'r' ? u'\r' : escaped == 't' ? u'\t' : escaped);
            pos += 2;
            continue;
        }
        const std::string digits = line.substr(pos + 1, 4);
        char* end = nullptr;
        const unsigned long unit = std::strtoul(digits.c_str(), &end, 16);
        if (digits.size() != 4 || end != digits.c_str() + 4) {
            return false;
        }
        text.push_back(static_cast<char16_t>(unit));
        pos += 5;
    }
    if (pos >= line.size()) {
        return false;
    }
    ++pos;
    return true;
}

// The arguments of one traced call; pos is just after "Call user32.MessageBox".
bool parse_call(const std::string& line, std::size_t pos, message_box_call& call) {
    if (line.compare(pos, 2, "A(") != 0 && line.compare(pos, 2, "W(") != 0) {
        return false;
    }
    const bool wide = line[pos] == 'W';
    call.function = wide ? "MessageBoxW" : "MessageBoxA";
    pos += 2;
    const std::size_t owner_end = line.find(',', pos);
    if (owner_end == std::string::npos) {
        return false;
    }
    call.owner = line.substr(pos, owner_end - pos);
    pos = owner_end + 1;
    const bool text_read =
        wide ? parse_wide_string_argument(line, pos, call.wide_text) : parse_string_argument(line, pos, call.text);
    if (!text_read || line.compare(pos, 1, ",") != 0) {
        return false;
    }
    ++pos;
    const bool caption_read = wide ? parse_wide_string_argument(line, pos, call.wide_caption)
                                   : parse_string_argument(line, pos, call.caption);
    if (!caption_read || line.compare(pos, 1, ",") != 0) {
        return false;
    }
    ++pos;
    const std::size_t type_end = line.find(')', pos);
    if (type_end == std::string::npos || type_end == pos) {
        return false;
    }
    const std::string type = line.substr(pos, type_end - pos);
    char* end = nullptr;
    call.type = static_cast<unsigned>(std::strtoul(type.c_str(), &end, 16));
    return *end == '\0';
}

}  // namespace

// Z: is the Unix root in every prefix.
std::string windows_path(const std::string& unix_path) {
    std::string path = "Z:" + unix_path;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

wine_tools configured_wine_tools() {
    return wine_tools{ORTHOSHIM_WINE, ORTHOSHIM_WINESERVER, ORTHOSHIM_WINDOWS_PROGRAM, ORTHOSHIM_WINDOWS_REGSET,
                      ORTHOSHIM_WINDOWS_PROFILE_CALL};
}

std::string missing_wine_requirement(const wine_tools& tools) {
    if (!is_executable(tools.wine) || !is_executable(tools.wineserver)) {
        return "Wine (wine, wineserver) was not found when the build was configured";
    }
    if (!is_file(tools.program) || !is_file(tools.regset) || !is_file(tools.profile_call)) {
        return "the Windows build (orthoshim-init.exe, regset.exe, profile_call.exe) is missing: "
               "i686-w64-mingw32-g++ was not found when the build was configured";
    }
    const locale_t japanese = newlocale(LC_ALL_MASK, JAPANESE_LOCALE, static_cast<locale_t>(0));
    if (japanese == static_cast<locale_t>(0)) {
        return "the locale ja_JP.UTF-8 is not generated (locale-gen)";
    }
    freelocale(japanese);
    return "";
}

std::string missing_wow64_requirement(const wine_tools& tools) {
    const std::string missing = missing_wine_requirement(tools);
    if (missing.empty() && !is_executable(ORTHOSHIM_WINE64)) {
        return "wine64 (64-bit Wine) was not found when the build was configured";
    }
    return missing;
}

std::vector<std::string> directory_entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int skip_or_fail(const std::string& missing) {
    if (under_ci()) {
        std::fprintf(stderr, "FAILED: %s, and CI=true does not allow skipping this test\n", missing.c_str());
        return 1;
    }
    std::fprintf(stderr, "SKIPPED: %s\n", missing.c_str());
    return 77;
}

bool boot_wine_prefix(const wine_tools& tools, const std::string& parent_directory, wine_prefix& out, std::string& log,
                      const std::string& architecture) {
    mkdir(parent_directory.c_str(), 0777);
    std::string root = parent_directory + "/run-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        log = "cannot make a directory under " + parent_directory;
        return false;
    }
    out = wine_prefix{tools, root, root + "/prefix", root + "/cwd", architecture};
    mkdir((root + "/home").c_str(), 0777);
    mkdir(out.cwd.c_str(), 0777);

    const program_result boot = run_wine(out, {"wineboot", "-i"}, "-all");
    log += boot.out + boot.err;
    // wineboot returns before the registry is on disk and the services have settled.
    const program_result settle = run_program({tools.wineserver, "-w"}, wine_environment(out, "-all"), out.cwd);
    log += settle.out + settle.err;
    // Relay only the two message boxes, so each call prints its arguments and nothing else is
    // traced; the program's own call is the only one, as user32 calls itself unrelayed.
    const program_result relay = run_wine(out,
                                          {"reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d",
                                           "user32.MessageBoxA;user32.MessageBoxW", "/f"},
                                          "-all");
    log += relay.out + relay.err;
    return boot.exit_status == 0 && relay.exit_status == 0 && is_file(out.prefix + "/system.reg");
}

void wait_for_wine_processes(const wine_prefix& prefix) {
    run_program({prefix.tools.wineserver, "-w"}, wine_environment(prefix, "-all"), prefix.cwd);
}

void remove_wine_prefix(const wine_prefix& prefix) {
    run_program({prefix.tools.wineserver, "-k"}, wine_environment(prefix, "-all"), prefix.cwd);
    // The drive letters link to the Unix root: unlink them before anything walks the tree.
    const std::string devices = prefix.prefix + "/dosdevices";
    if (DIR* directory = opendir(devices.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            if (entry->d_name[0] != '.') {
                unlink((devices + "/" + entry->d_name).c_str());
            }
        }
        closedir(directory);
    }
    remove_tree(prefix.root);
}

std::string drive_c(const wine_prefix& prefix, const std::string& relative) {
    return prefix.prefix + "/drive_c/" + relative;
}

wine_result run_program_under_wine(const wine_prefix& prefix, const std::string& home, const std::string& locale) {
    return run_traced_under_wine(prefix, prefix.tools.program, {}, home, locale);
}

wine_result run_traced_under_wine(const wine_prefix& prefix, const std::string& program,
                                  const std::vector<std::string>& arguments, const std::string& home,
                                  const std::string& locale) {
    std::vector<std::string> command{windows_path(program)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!home.empty()) {
        std::string line = "set HOME=" + home + "&&";
        for (const std::string& argument : command) {
            line += " " + argument;
        }
        command = {"cmd", "/c", line};
    }
    const program_result run = run_wine(prefix, command, "+relay", locale);
    wine_result result;
    result.exit_status = run.exit_status;
    result.output = run.out + run.err;
    result.boxes = parse_message_box_calls(result.output, result.trace_complete);
    return result;
}

int run_wine_command(const wine_prefix& prefix, const std::vector<std::string>& arguments, std::string* output,
                     const std::string& locale) {
    const program_result run = run_wine(prefix, arguments, "-all", locale);
    if (output != nullptr) {
        *output = run.out + run.err;
    }
    return run.exit_status;
}

bool set_personal(const wine_prefix& prefix, const std::string& type, const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    std::vector<std::string> arguments{windows_path(prefix.tools.regset), "Personal", type};
    if (type != "delete") {
        arguments.push_back(hex);
    }
    return run_wine_command(prefix, arguments) == 0;
}

bool wine_profile_call(const wine_prefix& prefix, const std::string& file, const char* section, const char* key,
                       const char* value) {
    const auto argument = [](const char* text) { return text == nullptr ? std::string("-") : "=" + std::string(text); };
    const int status = run_wine_command(
        prefix, {windows_path(prefix.tools.profile_call), file, argument(section), argument(key), argument(value)});
    return status == 1;
}

std::vector<message_box_call> parse_message_box_calls(const std::string& trace, bool& complete) {
    std::vector<message_box_call> calls;
    complete = true;
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string::npos) {
            end = trace.size();
        }
        const std::string line = trace.substr(start, end - start);
        start = end + 1;
        const std::size_t call_at = line.find(RELAY_CALL);
        if (call_at == std::string::npos) {
            continue;
        }
        message_box_call call;
        if (parse_call(line, call_at + std::strlen(RELAY_CALL), call)) {
            calls.push_back(call);
        } else {
            complete = false;
        }
    }
    return calls;
}

std::u16string utf16(const std::string& utf8) {
    const std::string bytes = from_utf8(utf8, "UTF-16LE");
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return text;
}

namespace {

std::string visible(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            result += "\\r";
        } else if (c == '\n') {
            result += "\\n";
        } else if (byte < 0x20 || byte >= 0x7f) {
            result += std::string("\\x") + digits[byte >> 4] + digits[byte & 0x0F];
        } else {
            result.push_back(c);
        }
    }
    return result;
}

// The line of text that starts at start, with its line break; "(end of file)" past the end.
std::string line_at(const std::string& text, std::size_t start) {
    if (start >= text.size()) {
        return "(end of file)";
    }
    const std::size_t end = text.find('\n', start);
    return visible(text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1));
}

}  // namespace

std::string first_difference(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return "";
    }
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto offset = static_cast<std::size_t>(mismatch.first - actual.begin());
    const std::size_t newline = offset == 0 ? std::string::npos : actual.rfind('\n', offset - 1);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    const auto line = std::count(actual.begin(), actual.begin() + static_cast<long>(start), '\n') + 1;
    return "line " + std::to_string(line) + " differs (" + std::to_string(actual.size()) + " and " +
           std::to_string(expected.size()) + " bytes):\n  actual:   " + line_at(actual, start) +
           "\n  expected: " + line_at(expected, start);
}

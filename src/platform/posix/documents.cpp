#include "platform/posix/documents.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char ENTRY[] = "XDG_DOCUMENTS_DIR=";

bool account_home(std::string& home) {
    const passwd* account = getpwuid(geteuid());
    if (account == nullptr || account->pw_dir == nullptr || account->pw_dir[0] == '\0') return false;
    home = account->pw_dir;
    return true;
}

bool read_file(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// One entry's quoted value, backslash escapes undone; false when it is not a quoted string.
bool unquote(const std::string& line, std::string::size_type at, std::string& value) {
    if (at >= line.size() || line[at] != '"') return false;
    for (std::string::size_type i = at + 1; i < line.size(); ++i) {
        if (line[i] == '"') return true;
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
    }
    return false;
}

}  // namespace

bool parse_documents_entry(const std::string& text, const std::string& home, std::string& folder) {
    bool found = false;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;

        std::string::size_type at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, sizeof ENTRY - 1, ENTRY) != 0) continue;
        std::string value;
        if (!unquote(line, at + sizeof ENTRY - 1, value)) continue;
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            folder = home + value.substr(5);
            found = true;
        } else if (!value.empty() && value[0] == '/') {
            folder = value;
            found = true;
        }
    }
    return found;
}

bool find_documents_folder(std::string& folder) {
    std::string home;
    if (!account_home(home)) return false;
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts, as xdg-user-dirs reads it.
    const std::string config =
        (config_home != nullptr && config_home[0] == '/') ? std::string(config_home) : home + "/.config";
    std::string text;
    if (read_file(config + "/user-dirs.dirs", text) && parse_documents_entry(text, home, folder)) {
        return true;
    }
    folder = home + "/Documents";
    return true;
}

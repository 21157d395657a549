#include "platform/posix/documents.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/unique_fd.h"

namespace {

constexpr char ENTRY[] = "XDG_DOCUMENTS_DIR=";

bool account_home(std::string& home) {
    const passwd* account = getpwuid(geteuid());
    if (account == nullptr || account->pw_dir == nullptr || account->pw_dir[0] == '\0') return false;
    home = account->pw_dir;
    return true;
}

// xdg-user-dirs writes a few lines; more than this is not such a file, and the rest is not read.
constexpr std::size_t max_user_dirs = std::size_t{64} << 10;

// The first max_user_dirs bytes of the regular file at path; false for anything else (a FIFO
// would block, a device could never end), which then counts as absent.
bool read_file(const std::string& path, std::string& text) {
    struct stat named {};
    if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat opened {};
    bool ok = fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode);
    text.assign(ok ? max_user_dirs : 0, '\0');
    std::size_t length = 0;
    while (ok && length < text.size()) {
        const ssize_t got = read(fd.get(), &text[length], text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        ok = got >= 0;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    text.resize(ok ? length : 0);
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

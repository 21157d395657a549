// Start-up: without arguments, WinMain and its value as the exit status. With arguments, the Unix
// conventions before anything is written: --help and --version only print, --dry-run runs the
// sequence over services that write nothing and prints what it would change, --where the same,
// saying only where the file is and what a run would do, and --keep-copy keeps the file as it was
// before a run that changes it.
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/ansi_text.h"
#include "platform/posix/dry_run.h"
#include "platform/posix/native_path.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/locate.h"
#include "platform/posix/profile/new_file.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/unified_diff.h"
#include "platform/posix/write_all.h"
#include "platform/services.h"
#include "settings/location.h"

namespace {

// Usage and help, wrapped to fit an 80-column terminal.
#define USAGE                                          \
    "Usage: orthoshim-init [--keep-copy]\n"            \
    "       orthoshim-init -n | --dry-run | --where\n" \
    "       orthoshim-init -h | --help | --version\n"
constexpr char HELP[] = USAGE
    "\n"
    "Puts orthoshim.ini, the per-user settings file of the Orthoshim spell-check\n"
    "library, into its default state. Every run erases the sections\n"
    "COMMON, NOCHECK, CHARSET_DIC, CHARSET_ENCODING and SEARCH, then writes the\n"
    "default NOCHECK entries and the SEARCH table; every other section stays as it\n"
    "was.\n"
    "\n"
    "Where the file goes:\n"
    "  $HOME/orthoshim.ini when HOME is set and not empty;\n"
    "  otherwise <documents>/aspell/orthoshim.ini, the documents folder being\n"
    "  XDG_DOCUMENTS_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config),\n"
    "  else ~/Documents.\n"
    "The aspell directory (or HOME itself) is created when missing.\n"
    "\n"
    "Options:\n"
    "      --keep-copy  run, and when the run changes the file, first keep it as it\n"
    "                   is in orthoshim.ini.before-reset beside it (one copy: an\n"
    "                   older one is replaced)\n"
    "  -n, --dry-run    print what a run would change, as a unified diff; write\n"
    "                   nothing (a step that would fail gives its warning)\n"
    "      --where      print the settings file's path and what a run would do:\n"
    "                   it exists, a run creates it (and its directory), or a\n"
    "                   run warns (the run's warning on standard error)\n"
    "  -h, --help       show this help\n"
    "      --version    show the version\n"
    "\n"
    "Exit status (the reverse of the usual convention):\n"
    "  1  the settings file was written (a run, with or without --keep-copy)\n"
    "  0  nothing or not all was written: a step failed (one warning on standard\n"
    "     error), or a copy could not be kept, or --dry-run, --where, --help,\n"
    "     --version or a usage error\n";

constexpr char VERSION[] = "orthoshim-init " ORTHOSHIM_VERSION "\n";

// The suffix of the copy --keep-copy keeps; no other part of the program makes or removes it.
constexpr char COPY_SUFFIX[] = ".before-reset";

void print(int fd, const std::string& text) { write_all(fd, text.data(), text.size()); }

// An answer on standard output. One that cannot be written (a full disk, a closed descriptor) is
// said on standard error, as the Unix tools say it; the exit status stays that of a run that did
// nothing.
void answer(const std::string& text) {
    if (write_all(STDOUT_FILENO, text.data(), text.size())) return;
    print(STDERR_FILENO, std::string("orthoshim-init: write error: ") + std::strerror(errno) + "\n");
}

int run() {
    char no_arguments[] = "";
    return WinMain(nullptr, nullptr, no_arguments, SW_SHOWDEFAULT);
}

// --where: the settings file's path as a run resolves it, and what a run would do with it, by the
// run's own steps over the dry run's services, so nothing is created: the file is there, or a run
// creates it (and its directory), or a run warns, and then the warning is the run's own.
int where() {
    std::string directory;
    start_dry_run(true);
    const bool resolved = resolve_settings_directory(directory);
    finish_dry_run();
    start_dry_run(false);
    const bool would_write = run() == 1;
    const std::vector<planned_file> files = finish_dry_run();
    // Without a directory the warning is all there is to say.
    if (!resolved) return 0;
    const std::string native = native_path((directory + SETTINGS_FILE_NAME).c_str());
    bool existed = false;
    for (const planned_file& file : files) existed = existed || (file.path == native && file.existed);
    std::string state = "a run warns and stops";
    if (would_write && existed) {
        state = "exists";
    } else if (would_write) {
        struct stat status {};
        const bool has_directory = stat(native_path(directory.c_str()).c_str(), &status) == 0;
        state = has_directory ? "does not exist" : "does not exist; a run creates it and its directory";
    }
    answer(native + " (" + state + ")\n");
    return 0;
}

// A UTF-16LE file's texts (after their FF FE mark) as a terminal shows them: in the locale's
// charset, else in UTF-8; false, leaving them as bytes, when either has no such form.
bool decode_utf16(std::string& before, std::string& after) {
    const char* const charsets[] = {nl_langinfo(CODESET), "UTF-8"};
    for (const char* charset : charsets) {
        std::string old_text;
        std::string new_text;
        if (convert_charset(before.substr(2), "UTF-16LE", charset, old_text) &&
            convert_charset(after.substr(2), "UTF-16LE", charset, new_text)) {
            before.swap(old_text);
            after.swap(new_text);
            return true;
        }
    }
    return false;
}

// The name after the last slash.
std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --dry-run: the sequence over services that write nothing, then the diff of what it would write.
int dry_run() {
    start_dry_run(false);
    run();
    std::string diffs;
    for (const planned_file& file : finish_dry_run()) {
        std::string before = file.before;
        std::string after = file.after;
        // The writer keeps a UTF-16LE file so: both texts start with the mark, or neither.
        if (before.compare(0, 2, "\xFF\xFE") == 0) decode_utf16(before, after);
        const std::string name = base_name(file.path);
        diffs += unified_diff(before, after, name, name + " (reset)");
    }
    if (!diffs.empty()) answer(diffs);
    return 0;
}

// Puts file's bytes beside it under its name plus COPY_SUFFIX, with its mode and, as far as the
// caller may, its owner: a new file, synced, renamed over an older copy. False with errno set.
bool keep_copy(const planned_file& file) {
    unique_fd dir;
    std::string name;
    if (!locate(file.path, dir, name)) return false;
    // The copy's own run: the writer's run never sees it.
    run_state copying;
    copying.fs = profile_of(dir.get());
    new_file copy;
    if (!copy.create(copying, dir.get(), temporary_stem(name)) || !copy.fill(file.before, &file.status)) return false;
    if (renameat(dir.get(), copy.name().c_str(), dir.get(), (name + COPY_SUFFIX).c_str()) != 0) return false;
    copy.take();
    // A file system that cannot sync a directory is no error.
    return fsync(dir.get()) == 0 || no_sync_here(errno);
}

// --keep-copy: a quiet dry run first tells whether the run changes an existing file; if so its
// bytes as read are kept before the run writes anything.
int keep_copy_and_run() {
    start_dry_run(true);
    run();
    for (const planned_file& file : finish_dry_run()) {
        if (!file.existed || file.after == file.before) continue;
        if (!keep_copy(file)) {
            print(STDERR_FILENO, "orthoshim-init: cannot keep " + file.path + COPY_SUFFIX + ": " +
                                     std::strerror(errno) + "; the settings file was not changed\n");
            return 0;
        }
    }
    return run();
}

enum class action { keep_copy, dry_run, where, version };

// The action an argument asks for; false when it is none of the options.
bool action_of(const std::string& argument, action& asked) {
    if (argument == "--keep-copy") {
        asked = action::keep_copy;
    } else if (argument == "--dry-run" || argument == "-n") {
        asked = action::dry_run;
    } else if (argument == "--where") {
        asked = action::where;
    } else if (argument == "--version") {
        asked = action::version;
    } else {
        return false;
    }
    return true;
}

// The command line given any argument. --help, with any other option, prints the help; else one
// action, its option given once or more; anything else is a usage error. 0 unless a run wrote.
int with_arguments(int argc, char** argv) {
    bool help = false;
    const char* first = nullptr;  // the argument of the first action
    action asked = action::version;
    const char* conflict = nullptr;
    for (int i = 1; i < argc; ++i) {
        action wanted = action::version;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            help = true;
        } else if (!action_of(argv[i], wanted)) {
            print(STDERR_FILENO, std::string("orthoshim-init: unknown argument '") + argv[i] + "'\n" USAGE);
            return 0;
        } else if (first == nullptr) {
            first = argv[i];
            asked = wanted;
        } else if (wanted != asked && conflict == nullptr) {
            conflict = argv[i];
        }
    }
    if (help) {
        answer(HELP);
        return 0;
    }
    if (conflict != nullptr) {
        print(STDERR_FILENO,
              std::string("orthoshim-init: '") + first + "' and '" + conflict + "' cannot be combined\n" USAGE);
        return 0;
    }
    switch (asked) {
    case action::keep_copy: return keep_copy_and_run();
    case action::dry_run: return dry_run();
    case action::where: return where();
    case action::version: break;
    }
    answer(VERSION);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The locale's charset is the ANSI code page.
    std::setlocale(LC_CTYPE, "");
    // A warning to a standard error nobody reads is lost, as a box nobody sees is; it must not
    // end the process by SIGPIPE in place of its exit status.
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write must fail with EFBIG, so the call fails and warns.
    std::signal(SIGXFSZ, SIG_IGN);
    // Another program opening the settings file for writing while a call holds its lease breaks
    // the lease, and the kernel says so by SIGIO, which would end the process. The writer asks
    // the lease itself (F_GETLEASE) before it commits, so the signal is not needed.
    std::signal(SIGIO, SIG_IGN);
    if (argc > 1) {
        return with_arguments(argc, argv);
    }
    return run();
}

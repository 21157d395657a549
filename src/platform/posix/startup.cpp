// Start-up: without arguments, WinMain and its value as the exit status. With arguments, the Unix
// conventions (--help, --version, or a usage error) before anything is read or written.
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/posix/write_all.h"
#include "platform/services.h"

namespace {

// Usage and help, wrapped to fit an 80-column terminal.
#define USAGE "Usage: orthoshim-init [-h | --help | --version]\n"
constexpr char HELP[] =
    USAGE
    "\n"
    "Puts orthoshim.ini, the per-user settings file of the Orthoshim spell-check\n"
    "library, into its default state. Every run without arguments erases the\n"
    "sections COMMON, NOCHECK, CHARSET_DIC, CHARSET_ENCODING and SEARCH, then writes\n"
    "the default NOCHECK entries and the SEARCH table; every other section stays as\n"
    "it was.\n"
    "\n"
    "Where the file goes:\n"
    "  $HOME/orthoshim.ini when HOME is set and not empty;\n"
    "  otherwise <documents>/aspell/orthoshim.ini, the documents folder being\n"
    "  XDG_DOCUMENTS_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config),\n"
    "  else ~/Documents.\n"
    "The aspell directory (or HOME itself) is created when missing.\n"
    "\n"
    "Exit status (the reverse of the usual convention):\n"
    "  1  the settings file was written\n"
    "  0  nothing or not all was written: a step failed (one warning on standard\n"
    "     error), or an option was given\n"
    "\n"
    "Options (each only prints, and reads or writes no file):\n"
    "  -h, --help     show this help\n"
    "      --version  show the version\n";

constexpr char VERSION[] = "orthoshim-init " ORTHOSHIM_VERSION "\n";

void print(int fd, const std::string& text) {
    write_all(fd, text.data(), text.size());
}

// The command line given any argument: help, version or a usage error. Always 0, nothing written.
int options_only(int argc, char** argv) {
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            help = true;
        } else if (std::strcmp(argv[i], "--version") != 0) {
            print(STDERR_FILENO, std::string("orthoshim-init: unknown argument '") + argv[i] +
                                     "'\n" USAGE);
            return 0;
        }
    }
    print(STDOUT_FILENO, help ? HELP : VERSION);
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
        return options_only(argc, argv);
    }
    char no_arguments[] = "";
    return WinMain(nullptr, nullptr, no_arguments, SW_SHOWDEFAULT);
}

// Start-up: the command line to WinMain, and its value as the exit status.
#include <clocale>
#include <csignal>
#include <string>

#include "platform/services.h"

int main(int argc, char** argv) {
    // The locale's charset is the ANSI code page.
    std::setlocale(LC_CTYPE, "");
    // A warning to a standard error nobody reads is lost, as a box nobody sees is; it must not
    // end the process by SIGPIPE in place of its exit status.
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write must fail with EFBIG, so the call fails and warns.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) command_line += ' ';
        command_line += argv[i];
    }
    return WinMain(nullptr, nullptr, command_line.data(), SW_SHOWDEFAULT);
}

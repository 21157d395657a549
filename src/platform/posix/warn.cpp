// The warning as one line on standard error, in the Unix form
//   orthoshim-init: <text> (<its English meaning>) [<caption>]
// the meaning being the one for a run that has written nothing yet where the warning has one,
// with text and caption converted from code page 932 to the locale's charset, or to UTF-8 where
// that charset cannot hold them: code page 932 bytes never reach a terminal as they are.
#include "platform/warn.h"

#include <langinfo.h>
#include <unistd.h>

#include <string>

#include "platform/posix/ansi_text.h"
#include "platform/posix/dry_run.h"
#include "platform/posix/file_services.h"
#include "platform/posix/write_all.h"

namespace {

// text from code page 932 to charset; false when there is no such conversion or charset lacks
// one of its characters.
bool convert(const char* text, const char* charset, std::string& out) {
    return convert_charset(text, "CP932", charset, out);
}

// text for a terminal: the locale's charset, else UTF-8, else ASCII with '?' for other bytes.
std::string readable(const char* text) {
    std::string out;
    if (convert(text, nl_langinfo(CODESET), out) || convert(text, "UTF-8", out)) {
        return out;
    }
    out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = '?';
        }
    }
    return out;
}

}  // namespace

void warn(const warning& shown) {
    // A quiet dry run only looks ahead; the run after it shows its own warning.
    if (dry_run_is_quiet()) return;
    std::string line = "orthoshim-init: " + readable(shown.text);
    const bool written = file_services_in_use().has_written();
    const char* meaning = shown.unchanged_meaning != nullptr && !written ? shown.unchanged_meaning : shown.meaning;
    if (meaning != nullptr) {
        line += std::string(" (") + meaning + ")";
    }
    line += " [" + readable(shown.caption) + "]\n";
    // When standard error cannot be written there is no one left to tell.
    write_all(STDERR_FILENO, line.data(), line.size());
}

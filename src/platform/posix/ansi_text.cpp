// Conversions between charsets, done by the C library's iconv, and code page 932 as Windows has it.
#include "platform/posix/ansi_text.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/services.h"

bool convert_charset(const std::string& text, const char* from, const char* to, std::string& out) {
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    // Room for every charset a locale has; a larger result grows the buffer.
    out.assign(4 * text.size() + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    std::size_t done = 0;
    bool flushed = false;
    bool ok = true;
    while (ok && !flushed) {
        char* put = &out[done];
        std::size_t put_left = out.size() - done;
        // Once the text is through, a call without input puts a stateful charset's shift back.
        const bool flushing = in_left == 0;
        const std::size_t result = flushing ? iconv(converter, nullptr, nullptr, &put, &put_left)
                                            : iconv(converter, &in, &in_left, &put, &put_left);
        done = out.size() - put_left;
        if (result != static_cast<std::size_t>(-1)) {
            flushed = flushing;
        } else if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else {
            ok = false;
        }
    }
    iconv_close(converter);
    out.resize(done);
    return ok;
}

namespace {

// Code page 932's single bytes that glibc's CP932 has no character for, as Windows maps them.
struct windows_only_byte {
    unsigned char byte;
    char16_t unit;
};
constexpr windows_only_byte CP932_WINDOWS_ONLY[] = {
    {0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3},
};

// text converted from charset, appended to out as UTF-16 code units.
bool append_utf16(const std::string& text, const char* charset, std::u16string& out) {
    if (text.empty()) return true;
    std::string bytes;
    if (!convert_charset(text, charset, "UTF-16LE", bytes)) return false;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return true;
}

}  // namespace

bool ansi_to_utf16(const std::string& ansi, std::u16string& out) {
    out.clear();
    // The one double-byte code page this layer knows is 932, whatever the locale calls it: glibc's
    // SHIFT_JIS would make 5C and 7E a yen sign and an overline, which Windows' 932 does not.
    if (IsDBCSLeadByte(0x81) == 0) {
        const char* charset = nl_langinfo(CODESET);
        return append_utf16(ansi, charset != nullptr ? charset : "ANSI_X3.4-1968", out);
    }
    // glibc's CP932, except the single bytes it lacks; after a lead byte, 80 and A0 are second bytes.
    std::string run;
    for (std::size_t i = 0; i < ansi.size(); ++i) {
        const auto byte = static_cast<unsigned char>(ansi[i]);
        if (IsDBCSLeadByte(byte) != 0 && i + 1 < ansi.size()) {
            run.append(ansi, i++, 2);
            continue;
        }
        const auto* found = std::find_if(std::begin(CP932_WINDOWS_ONLY), std::end(CP932_WINDOWS_ONLY),
                                         [byte](const windows_only_byte& extra) { return extra.byte == byte; });
        if (found == std::end(CP932_WINDOWS_ONLY)) {
            run.push_back(ansi[i]);
            continue;
        }
        if (!append_utf16(run, "CP932", out)) return false;
        run.clear();
        out.push_back(found->unit);
    }
    return append_utf16(run, "CP932", out);
}

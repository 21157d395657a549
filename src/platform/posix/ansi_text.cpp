// Conversions between charsets, done by the C library's iconv.
#include "platform/posix/ansi_text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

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

bool ansi_to_utf16(const std::string& ansi, std::u16string& out) {
    out.clear();
    if (ansi.empty()) return true;
    const char* charset = nl_langinfo(CODESET);
    std::string bytes;
    if (!convert_charset(ansi, charset != nullptr ? charset : "ANSI_X3.4-1968", "UTF-16LE", bytes)) return false;
    out.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return true;
}

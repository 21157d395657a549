// Conversions from the ANSI code page, done by the C library's iconv for the locale's charset.
#include "platform/posix/ansi_text.h"

#include <iconv.h>
#include <langinfo.h>

bool ansi_to_utf16(const std::string& ansi, std::u16string& out) {
    out.clear();
    if (ansi.empty()) return true;
    const char* charset = nl_langinfo(CODESET);
    iconv_t converter = iconv_open("UTF-16LE", charset != nullptr ? charset : "ANSI_X3.4-1968");
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    // No byte gives more than a surrogate pair: four bytes of UTF-16LE.
    std::string bytes(4 * ansi.size() + 4, '\0');
    char* in = const_cast<char*>(ansi.data());
    std::size_t in_left = ansi.size();
    char* to = &bytes[0];
    std::size_t to_left = bytes.size();
    bool ok = iconv(converter, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1);
    // A stateful charset puts its shift back at the end.
    ok = ok && iconv(converter, nullptr, nullptr, &to, &to_left) != static_cast<std::size_t>(-1);
    iconv_close(converter);
    if (!ok || in_left != 0) return false;
    bytes.resize(bytes.size() - to_left);
    out.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return true;
}

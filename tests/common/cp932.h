// Test helper: a UTF-8 text in another charset (code page 932 above all), converted by the C
// library, so expected message bytes come from the Japanese text itself rather than from the
// program's constants.
#pragma once

#include <iconv.h>

#include <string>

// text from charset from to charset to; a text no program writes when it cannot be converted.
inline std::string converted(const std::string& text, const char* from, const char* to) {
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string("(no converter to ") + to + ")";
    std::string out(text.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* at = out.data();
    std::size_t out_left = out.size();
    const bool ok = iconv(converter, &in, &in_left, &at, &out_left) != static_cast<std::size_t>(-1);
    iconv_close(converter);
    if (!ok) return "(not convertible)";
    out.resize(out.size() - out_left);
    return out;
}

inline std::string from_utf8(const std::string& utf8, const char* charset) { return converted(utf8, "UTF-8", charset); }

inline std::string to_cp932(const std::string& utf8) { return from_utf8(utf8, "CP932"); }

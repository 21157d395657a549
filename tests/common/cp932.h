// Test helper: a UTF-8 text in another charset (code page 932 above all), converted by the C
// library, so expected message bytes come from the Japanese text itself rather than from the
// program's constants.
#pragma once

#include <iconv.h>

#include <string>

inline std::string from_utf8(const std::string& utf8, const char* charset) {
    iconv_t converter = iconv_open(charset, "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string("(no converter to ") + charset + ")";
    std::string out(utf8.size() * 2 + 8, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    const bool ok = iconv(converter, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1);
    iconv_close(converter);
    if (!ok) return "(not convertible)";
    out.resize(out.size() - to_left);
    return out;
}

inline std::string to_cp932(const std::string& utf8) {
    return from_utf8(utf8, "CP932");
}

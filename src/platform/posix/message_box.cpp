// MessageBoxA as one line on standard error, in the locale's charset.
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/write_all.h"
#include "platform/services.h"

namespace {

// text from code page 932 to the locale's charset; the bytes as they are when that fails.
std::string from_cp932(const char* text) {
    const std::size_t length = std::strlen(text);
    iconv_t converter = iconv_open(nl_langinfo(CODESET), "CP932");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(text, length);
    std::string result(length * 4 + 16, '\0');
    char* in = const_cast<char*>(text);
    std::size_t in_left = length;
    char* out = result.data();
    std::size_t out_left = result.size();
    const bool converted = iconv(converter, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1);
    iconv_close(converter);
    if (!converted) return std::string(text, length);
    result.resize(result.size() - out_left);
    return result;
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, unsigned) {
    const std::string line = from_cp932(caption) + ": " + from_cp932(text) + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
    return IDOK;
}

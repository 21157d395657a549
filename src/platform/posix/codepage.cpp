// The ANSI code page is the locale's charset (set from the environment at start-up).
#include <langinfo.h>

#include <initializer_list>

#include "platform/posix/ascii_case.h"
#include "platform/services.h"

namespace {

bool charset_is_shift_jis() {
    const char* charset = nl_langinfo(CODESET);
    if (charset == nullptr) return false;
    for (const char* name : {"SHIFT_JIS", "SHIFT-JIS", "SJIS", "CP932", "WINDOWS-31J", "MS_KANJI"}) {
        if (equal_ignoring_case(charset, name)) return true;
    }
    return false;
}

}  // namespace

BOOL IsDBCSLeadByte(BYTE byte) {
    if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) {
        return charset_is_shift_jis() ? 1 : 0;
    }
    return 0;
}

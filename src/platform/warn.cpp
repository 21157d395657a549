#include "platform/warn.h"

#include "platform/services.h"

void warn(const char* text, const char* caption) {
    MessageBoxA(nullptr, text, caption, MB_ICONWARNING);
}

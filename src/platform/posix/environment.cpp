// GetEnvironmentVariableA over the process environment.
#include <cstdlib>
#include <cstring>

#include "platform/services.h"

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return 0;
    }
    const std::size_t length = std::strlen(value);
    if (length >= 0xFFFFFFFFu) return 0;  // cannot be told in a DWORD
    if (buffer == nullptr || size <= length) {
        return static_cast<DWORD>(length + 1);
    }
    std::memcpy(buffer, value, length + 1);
    return static_cast<DWORD>(length);
}

// GetEnvironmentVariableA over the process environment, and the logic's reading of it: the bytes
// of the environment are the locale's own, so a value is always exact.
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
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

bool read_environment_variable(const char* name, std::string& value, bool& exact) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return false;
    value = text;
    exact = true;
    return true;
}

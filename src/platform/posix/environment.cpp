// The environment as the logic reads it: the bytes of the environment are the locale's own, so a
// value is always exact.
#include "platform/environment.h"

#include <cstdlib>

bool read_environment_variable(const char* name, std::string& value, bool& exact) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return false;
    value = text;
    exact = true;
    return true;
}

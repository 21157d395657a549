#include "platform/posix/native_path.h"

#include "platform/services.h"

std::string native_path(const char* path) {
    std::string result(path);
    for (std::string::size_type i = 0; i < result.size(); ++i) {
        if (IsDBCSLeadByte(static_cast<BYTE>(result[i])) && i + 1 < result.size()) {
            ++i;
        } else if (result[i] == '\\') {
            result[i] = '/';
        }
    }
    return result;
}

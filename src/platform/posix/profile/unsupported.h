// What a file system answers for a call it does not have, as opposed to a call that failed.
#pragma once

#include <cerrno>

inline bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

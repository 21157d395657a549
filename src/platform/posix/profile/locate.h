// Where a write goes: the directory of the file a path names, and the file's name in it. Part
// of the writer's policy: which links it follows.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

// Opens the directory of the file path names and names the file in it; the file may be missing.
// Symbolic links of the last component are followed only where the kernel's protected-symlinks
// rule would let the caller follow them: outside a sticky world-writable directory, or when the
// caller or the directory's owner owns the link. False when the path leads nowhere writable.
bool locate(const std::string& path, unique_fd& dir, std::string& name);

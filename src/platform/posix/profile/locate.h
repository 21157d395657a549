// Where a write goes: the directory of the file a path names, and the file's name in it. Part
// of the writer's policy: which links it follows.
//
// Every symbolic link on the way, of the directories as of the file's own name, is followed only
// where the kernel's protected-symlinks rule would let the caller follow it, whether or not the
// kernel applies it here (fs.protected_symlinks may be 0): outside a sticky world-writable
// directory, or when the caller or the directory's owner owns the link. Each name is looked at
// without following and then opened with O_NOFOLLOW, so no link is followed unchecked.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

// Opens the directory of the file path names and names the file in it; the file may be missing.
// False when the path leads nowhere writable, or through a link the rule above refuses.
bool locate(const std::string& path, unique_fd& dir, std::string& name);

// Creates the directory path names (mode 0777 less the umask), its parent reached by the rule
// above. False when it cannot be made, or already exists, also as a link.
bool make_directory(const std::string& path);

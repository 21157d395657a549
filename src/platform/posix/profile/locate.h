// Where a write goes: the directory of the file a path names, and the file's name in it. Part
// of the writer's policy: which links it follows.
//
// Every symbolic link on the way, of the directories as of the file's own name, is followed only
// by the rule of directory_walk.h (the kernel's protected-symlinks rule, applied whether or not
// the kernel applies it here).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/unique_fd.h"

// Opens the directory of the file path names and names the file in it; the file may be missing.
// False when the path leads nowhere writable, or through a link the rule refuses. With named,
// gives the status it found at the name, st_mode 0 where the name is missing, so that the
// caller's first look at it need not be asked again.
bool locate(const std::string& path, unique_fd& dir, std::string& name, struct stat* named = nullptr);

// locate for a directory already open at dir, of status directory (an earlier call's): where the
// path's directory still is that one, names the file in it by one look at the path, without
// opening the directory again, and gives named as locate does. False where the path's directory
// is another one now or cannot be looked at, or the name is a link: the caller locates anew.
bool locate_again(const std::string& path, int dir, const struct stat& directory, std::string& name,
                  struct stat& named);

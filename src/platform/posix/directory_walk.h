// Reaching a directory by a path a name at a time, so that a link another user planted on the way
// cannot steer where the POSIX layer writes: the writer's file (profile/locate.h) and a new
// directory (CreateDirectoryA) are reached so.
//
// Every symbolic link on the way is followed only where the kernel's protected-symlinks rule would
// let the caller follow it, whether or not the kernel applies it here (fs.protected_symlinks may
// be 0): outside a sticky world-writable directory, or when the caller or the directory's owner
// owns the link. Each name is looked at without following and then opened with O_NOFOLLOW, so no
// link is followed unchecked.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/unique_fd.h"

// path split at its last slash: the directory ("" when there is none, "/" for the root's own
// names) and the name.
void split_path(const std::string& path, std::string& directory, std::string& name);

// The directory name in at, opened by path only (search permission is all a walk needs) and never
// through a link; none when it cannot be opened so.
unique_fd open_directory_path(int at, const char* name);

// The target of the link name in dir, whose own status is link, when the rule above lets the
// caller follow it; hops counts the links followed, and false past the limit the kernel has too.
bool follow_link(int dir, const std::string& name, const struct stat& link, int& hops, std::string& target);

// Walks from dir to the directory path names (absolute, or from dir), a name at a time, following
// each link by the rule above; hops as for follow_link. dir is the directory reached, by path
// only. False when the walk ends nowhere.
bool walk_to_directory(unique_fd& dir, const std::string& path, int& hops);

// Creates the directory path names (mode 0777 less the umask), its parent reached by the rule
// above. False when it cannot be made, or already exists, also as a link.
bool make_directory(const std::string& path);

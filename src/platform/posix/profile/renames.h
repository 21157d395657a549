// A rename that never replaces a file: for the new file at a missing name, a file kept under a
// recovery name, a basis put back at its name. And the removal of a name the caller looked at.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/profile/outcome.h"

struct file_system;

// Renames from to to in dir, never over a file at to: with RENAME_NOREPLACE, else a hard link
// and the old name removed, else, only while to is free, a plain rename (a file made at to
// between that look and the rename is then replaced unseen), as the profile allows, learning its
// refusals. done; changed when a file is at to; failed at place. injected: a test's error for
// the first rename (system_calls.h).
outcome rename_without_replacing(file_system& fs, int dir, const std::string& from, const std::string& to,
                                 int injected = 0);

// True when name in dir is a mount point of its own: a file bound over its name.
bool is_mount_point(int dir, const std::string& name);

// Removes name in dir while it still is the file of seen, looked at through a descriptor the
// caller has closed since: SMB refuses to remove a file someone has open. A file another program
// put there meanwhile stays. False, errno set, when it is there and could not be removed.
bool remove_if_same(int dir, const std::string& name, const struct stat& seen);

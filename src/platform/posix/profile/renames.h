// A rename that never replaces a file: for the new file at a missing name, a file kept under a
// recovery name, a basis put back at its name.
#pragma once

#include <string>

#include "platform/posix/profile/outcome.h"

struct file_system;

// Renames from to to in dir, never over a file at to: with RENAME_NOREPLACE, else a hard link
// and the old name removed, else, only while to is free, a plain rename (a file made at to
// between that look and the rename is then replaced unseen), as the profile allows, learning its
// refusals. done; changed when a file is at to; failed at exchange. injected: a test's error for
// the first rename (system_calls.h).
outcome rename_without_replacing(file_system& fs, int dir, const std::string& from, const std::string& to,
                                 int injected = 0);

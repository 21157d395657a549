// The seam between the writer and the kernel where a test acts as another writer would, or makes
// a call fail (writer_hooks.h): each such call of the writer goes through one function here, and
// a test's moment is taken in one way, in every build.
#pragma once

#include <string>

#include "platform/posix/profile/writer_hooks.h"

// The test's error at moment, 0 while no test acts (at_moment, writer_hooks.h).
int at_moment(writer_moment moment);

// renameat2 of from to to in dir with flags, or, when injected (a test's error at the moment the
// caller took), -1 with errno injected. A plain rename (no flags) has no "no such call" answer, so
// a test's EINVAL, ENOSYS or EOPNOTSUPP there (no exchange here) leaves it to the kernel.
int rename_file(int dir, const std::string& from, const std::string& to, unsigned flags, int injected);

// fcntl F_SETLEASE of type on fd; at the leasing moment when type takes a lease.
int set_lease(int fd, int type);

// fsync of the directory dir, at the directory_sync moment: 0, or the error.
int sync_directory(int dir);

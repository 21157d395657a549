// The file a call placed, carried to the run's next call as its basis, so that call need not read
// it again. Where the lease sees every writer (file_system.h), the new file is leased while it
// still has no name: the call's descriptor for writing is traded for a read-only one (a lease can
// be had only while no one has the file open for writing), and the lease taken on that. An
// unbroken lease then proves that no one has written the file since before anyone could open it,
// so it holds the bytes the call left (run.h). The next call takes it as its basis, lease and
// all, where the name still is that file and of that size; a broken one, and the file is read as
// any other.
//
// Such a lease makes whoever opens the file for writing wait until it is given up. This one is
// given up at once, by a signal handler the kernel's notice of the break runs (a real-time signal
// set on the descriptor, F_SETSIG), so no writer waits on it, one in this process included,
// except while it is the basis of a call: then its writer waits as for any basis (lease.h).
#pragma once

#include <sys/stat.h>

#include "platform/posix/unique_fd.h"

struct run_state;

// What one call hands on to the next.
struct carried_file {
    unique_fd file;         // read-only, leased from before it had a name; none when nothing is carried
    struct stat status {};  // its status as made: its inode, and its owner then
};

// What lease_from_birth did with the descriptor it was given.
enum class birth {
    kept,    // nothing: no lease can be had here (fd as it was)
    traded,  // a read-only descriptor took its place, but no lease could be had on it
    leased,  // a read-only descriptor took its place, leased
};

// Trades fd, the new file's descriptor (filled, synced, not yet named), for a read-only one of
// it leased as above, where the profile's lease sees every writer.
birth lease_from_birth(run_state& r, unique_fd& fd);

// True while the lease taken by lease_from_birth on fd is unbroken.
bool unbroken_from_birth(int fd);

// Carries file, leased from birth and made with status, to the next call; its bytes are to be
// r.left_text once the call is done.
void carry(run_state& r, unique_fd file, const struct stat& status);

// Nothing is carried any longer.
void drop_carried(run_state& r);

// The lease on fd is the basis lease of the call now under way: its breaker waits for the call to
// give it up, as for any basis. -1: none is.
void lease_is_basis(int fd);

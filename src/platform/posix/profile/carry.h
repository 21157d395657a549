// The file a call placed, carried to the run's next call as its basis, so that call need not read
// it again. Where the lease sees every writer (file_system.h), the new file is leased while it
// still has no name: the call's descriptor for writing is traded for a read-only one (a lease can
// be had only while no one has the file open for writing), and the lease taken on that. An
// unbroken lease then proves that no one has written the file since before anyone could open it,
// so it holds the bytes the call left (run.h). The next call takes it as its basis, lease and
// all, where the name still is that file and of that size, and asks the lease only where the
// answer is needed: at the placement's look, where a broken one sends the call to its writers'
// wait and a read of what they wrote, and before it says its edit changes nothing, where a broken
// one has the file read as any other.
//
// Such a lease makes whoever opens the file for writing wait until it is given up. This one is
// given up at once, by a signal handler the kernel's notice of the break runs (a real-time signal
// set on the descriptor, F_SETSIG), so no writer waits on it, one in this process included.
// Taken as a call's basis it goes back to the notice every lease has (SIGIO, which the program
// ignores): its writer then waits as for any basis (lease.h), so the late look still finds one
// whose open began before the exchange and broke the lease after the look at it.
#pragma once

#include <sys/stat.h>

#include "platform/posix/unique_fd.h"

struct run_state;

// What one call hands on to the next.
struct carried_file {
    unique_fd file;         // read-only, leased from before it had a name; none when nothing is carried
    struct stat status {};  // its status as made: its inode, and its owner then
    int signal = -1;        // the notices' signal, its handler set; 0: none can be; -1: not asked yet
};

// Trades fd, the new file's descriptor (filled, synced, not yet named), for a read-only one of
// it, leased as above, where the profile's lease sees every writer; true once leased. Either way
// fd stays a descriptor of the file that serves every later use of it.
bool lease_from_birth(run_state& r, unique_fd& fd);

// Gives fd's lease from birth back the notice every lease has, as the call takes it for its
// basis: its breaker then waits for the call to give it up. False where that is refused.
bool lease_as_basis(int fd);

// Carries file, leased from birth and made with status, to the next call; its bytes are to be
// r.left_text once the call is done.
void carry(run_state& r, unique_fd file, const struct stat& status);

// Nothing is carried any longer. (A call's first read takes what is carried, or lets it go.)
void drop_carried(run_state& r);

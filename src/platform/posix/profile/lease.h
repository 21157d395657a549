// The kernel's word on other writers of a file: a read lease (fcntl F_SETLEASE, F_RDLCK) can be
// had only while no one has the file open for writing, the taker's own descriptors included, so
// it is taken on a read-only one. While it is held, an open for writing (or a truncate) by
// anyone breaks it: the opener waits until the lease is given up, up to the kernel's
// lease-break-time (45 s by default), and F_GETLEASE shows the break. So a lease is held only
// while a call works, and given up at once when it breaks or the call ends.
//
// The kernel tells of a break by SIGIO as well, whose default action ends the process: the
// program ignores SIGIO (see its start-up), and so must any other process that calls the writer.
//
// Where no lease can be had (another user's file without CAP_LEASE: EACCES; network and some
// FUSE file systems: EINVAL or ENOSYS), or the process itself has the file open for writing,
// the writer goes on with its checks of the content alone.
//
// A file the last call placed may come with its lease, taken before it had a name (carry.h).
//
// So an unbroken lease proves that no one has written the file since it was taken, where every
// write reaches the file through this kernel's opens of it (the profile's lease_sees_every_writer,
// file_system.h): there the writer asks the lease, and the file's name and size at the check,
// instead of reading the file again.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/profile/outcome.h"

struct run_state;

// A read lease on one descriptor, given up when the object goes.
class read_lease {
public:
    read_lease() = default;
    read_lease(const read_lease&) = delete;
    read_lease& operator=(const read_lease&) = delete;
    ~read_lease() { release(); }

    // Takes a lease on fd, a read-only descriptor of the file named name in dir, whose status
    // is opened. While someone else has the file open for writing it waits for them to close it,
    // within the run's wait, looks after each pause whether name still names the file, and once
    // they are gone gives opened the file's status then. done with the lease held, or where none
    // can be had; changed when name stopped naming the file meanwhile; failed at busy once the
    // wait is spent.
    outcome take(run_state& r, int fd, int dir, const std::string& name, struct stat& opened);
    // Holds the lease already taken on fd, a read-only descriptor, before anyone else could open
    // the file (carry.h): unbroken, it proves as one taken by take() would.
    void adopt(int fd, bool sees_every_writer) {
        release();
        fd_ = fd;
        sees_every_writer_ = sees_every_writer;
    }
    // True while a lease is held.
    bool held() const { return fd_ >= 0; }
    // True while a lease is held and someone has opened the file for writing since it was taken.
    bool broken() const;
    // True while a lease is held, unbroken, on a file system where that is the whole truth: no
    // one has written the file since the lease was taken.
    bool proves_unchanged() const;
    // True while a lease is held on a file system where, unbroken, it is the whole truth; asks
    // the kernel nothing (broken() does).
    bool proving() const { return fd_ >= 0 && sees_every_writer_; }
    // Keeps the lease to tell of new writers, but no longer as proof of the content: for a lease
    // taken after the file may already have been written.
    void distrust() { sees_every_writer_ = false; }
    // Gives the lease up, so that an opener waiting on it goes on; no-op without one.
    void release();
    // True while a lease is held and, asked for again, is granted, which the kernel does only while
    // no one has the file open for writing, a writer waiting in its open for this lease to go
    // included. The lease stays held.
    bool no_writer_now() const;
    // Lets the lease go with its descriptor, which the caller closes at once: the close gives it up.
    void closing() { fd_ = -1; }
    // Gives the lease up, then waits, within the run's wait, until the file has no writer left (a
    // lease can be had on it again), so what they wrote is there to read. True at once without a
    // lease; false once the wait is spent.
    bool outwait_writers(run_state& r);

private:
    int fd_ = -1;
    bool sees_every_writer_ = false;
};

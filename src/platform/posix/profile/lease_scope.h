// Where a read lease is the whole truth about a file's writers. A lease is broken by every open
// for writing and every truncate that reaches the inode through this kernel; on a local disk or
// memory file system that is every way to change the file's bytes. On a stacked, FUSE or network
// file system it is not: a write to the layer below, by the FUSE server, or from another client
// changes the bytes while the lease on the inode here stays unbroken.
#pragma once

// True when the file open at fd is on a file system where an unbroken read lease proves that no
// one has written the file: the kernel's own local disk and memory file systems. False for any
// other type, one not known here included, and when fstatfs fails.
bool lease_sees_every_writer(int fd);

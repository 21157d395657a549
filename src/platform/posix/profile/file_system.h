// The profile of the run's directory's file system: the one record of what the writer may ask of
// it. Found once per directory (profile_of), from the row of its mount type in one table, and
// corrected by the refusals the writer meets there (learn). The writer's routes read it; no other
// file names a file system or routes on an error number. A new file system, or a quirk of one, is
// a row of the table in file_system.cpp or a case of learn.
#pragma once

struct file_system {
    // What a file system is taken to allow until it refuses (learn).
    bool exchange = true;              // renameat2 RENAME_EXCHANGE: the exchange placement
    bool no_replace = true;            // renameat2 RENAME_NOREPLACE
    bool links = true;                 // hard links: the link placement, a rename that never replaces
    bool unnamed_files = true;         // O_TMPFILE, and naming such a file (linkat)
    bool marks = true;                 // user extended attributes: marks, else the run record
    bool record_appends = true;        // a line appended to a record file it did not just make
    bool modes = true;                 // a file's mode can be set
    bool access_by_descriptor = true;  // faccessat2 with AT_EMPTY_PATH (kernel, seccomp)
    // A file open here is refused a rename over it or its removal, with EBUSY (SMB): the writer
    // holds no such file open.
    bool open_files_refused = false;
    // A rename over a file removes that file first and then moves the new one (smbnetfs, through
    // its SMB library): where the move is then refused (the new file still open somewhere) or the
    // session drops, the name stands empty, the old file gone. The new file is then what the name
    // is to hold: never given up, and put back by a later run's scan (leftovers.h).
    bool replace_removes_first = false;
    // A file open here when renamed over is moved to a hidden name starting so until its last
    // close (libfuse's own file systems): the rename is then two operations with the name empty
    // between them, so the writer holds the basis open up to the rename, not across it, and waits
    // out a writer that still held it then. nullptr where there is none.
    const char* hidden_as = nullptr;
    // The settings file is a mount point of its own (a file bound over its name, as a container's
    // volume of one file is): every rename over it is refused with EBUSY, and it is rewritten in
    // place (placement.h).
    bool name_mounted = false;
    // Facts of the directory, asked once.
    // Neither append-only nor immutable: what is made there can be renamed and removed again.
    bool removable = true;
    // Facts of the mount type (the table).
    // The kernel's own disk or memory file system: no other machine reaches its files, so a
    // live run's lock is seen by every run there, and marks need not name their run (a longer
    // mark no longer fits in ext4's inode, and costs a block of its own at every write).
    bool one_machine = false;
    // An unbroken read lease proves no one wrote the file: every write reaches the file through
    // this kernel's opens of its inode (its own local disk and memory file systems). Not so on a
    // stacked, FUSE or network file system, whose files change beneath or beside this kernel.
    bool lease_sees_every_writer = false;
    // A replaced file's descriptor tells what the file holds (rclone's mount gives it the bytes of
    // the file now at the name, or of an earlier version, once a rename replaced it).
    bool replaced_readable = true;
    // Files reach the server only seconds after their last close, and the client holds a lock on
    // each there until then, which the server may refuse a move with (davfs2: EIO to a rename of
    // a file not yet sent but over another not yet sent; EACCES to making a name again that such
    // a file had, until the lock expires): nothing the writer makes is renamed there. The file is
    // written at its name, guarded by a copy under a name of its own (placement.h), and a file
    // kept is copied to its recovery name. The server then gets each edit whole, in one upload.
    bool late_sends = false;

    // How many facts learn has recorded: a placement refused by one is chosen again.
    int learned = 0;
};

// What the writer may find refused, each a field above.
enum class feature {
    exchange,
    no_replace,
    links,
    unnamed_files,
    marks,
    record_appends,
    modes,
    access_by_descriptor,
    open_files_refused,
    name_mounted,
};

// The profile of the file system of dir: its mount type's row (fstatfs, and for FUSE the type the
// mount table gives), the directory's own flags, everything else allowed until refused.
file_system profile_of(int dir);

// Learns from error, the answer to a call that needed what, whether the file system refuses it
// (ENOSYS, EINVAL, EOPNOTSUPP, and what FUSE servers answer instead): true when it does, and the
// profile then says so. An error that speaks of a name (taken, missing), of memory or of an
// interruption says nothing of the file system: false, and the profile stays. EBUSY from a
// rename over the name is open_files_refused, or name_mounted where the caller found the name a
// mount point.
bool learn(file_system& fs, feature what, int error);

// True when error, the answer to an fsync, says the file system has no such sync (of a directory,
// or of a file where FUSE servers keep none): no failure. Asked at every sync, as it is one call.
bool no_sync_here(int error);

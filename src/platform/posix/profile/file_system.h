// What the file system of the run's directory can do, found once per directory: each answer is
// learned from the first call that needs it and held for the run (run.h).
#pragma once

#include <string>

// How a new file takes the name of a file it replaces (placement.h).
enum class placement {
    exchange,  // renameat2 RENAME_EXCHANGE: the replaced file stays in hand to check
    link,      // no exchange: the replaced file has a private name across a plain rename
    rename,    // no exchange, no hard links: a plain rename after a look by bytes
};

enum class known { unknown, yes, no };

struct file_system {
    placement replace = placement::exchange;
    // A replaced file's descriptor does not tell what the file holds: rclone's mount gives it the
    // bytes of the file now at the name, or of an earlier version, once a rename replaced it.
    known replaced_unreadable = known::unknown;
};

// Learns from error, the answer to an exchange, that the directory's file system has none.
void exchange_refused(int error);
// Learns from error, the answer to a link, whether the file system makes no hard links (EPERM,
// ENOTSUP and the like, ERANGE on cryfs, EIO on rclone): true when it makes none, and the
// directory's placement is then the plain rename.
bool link_refused(int error);

// True where a replaced file's descriptor does not tell what it holds; asked of the mount table
// once for the run's directory dir.
bool replaced_files_unreadable(int dir);

enum class no_replace { done, taken, failed };

// Renames from to to in dir, never over a file at to: with RENAME_NOREPLACE, else a hard link
// and the old name removed, else, only while to is free, a plain rename (a file made at to
// between that look and the rename is then replaced unseen). taken when a file is at to.
// With a test moment (writer_hooks.h) the first rename may be made to fail.
no_replace rename_without_replacing(int dir, const std::string& from, const std::string& to, bool at_placing = false);

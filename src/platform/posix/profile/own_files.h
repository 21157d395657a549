// The proof that a file beside the settings file is the program's own: what a run made or
// displaced, so that a later run may remove it without losing anyone's work.
//
// A basis (the file an edit was computed from) gets, before it can stand under any name of the
// program's naming, a mark that says what it holds: an extended attribute "basis <size> <digest>",
// the digest an XXH3 128-bit one of its bytes, then the run that made it. Where the file system keeps no extended
// attributes the same goes, before the name is made, into the run record: the lock file
// "." + name + ".orthoshim-init-lock" beside the settings file, a line per name of the program's
// naming that a run is about to make, "<kind> <size> <digest> <run> <entry>", synced. Lines and
// marks older versions wrote name no run.
//
// A file of the program's naming is provably its own when it holds exactly the bytes of its mark
// or of one of its record lines. Another program that wrote to it after the mark or the record
// changed its bytes, so it is not: the scan keeps it under a recovery name.
#pragma once

#include <sys/stat.h>

#include <string>

struct run_state;

// This process's identity as its marks and record lines name it, "<boot id>:<pid>:<start time>";
// "" where it cannot be told (no /proc): its marks and lines then name no run.
std::string run_identity();

// The digest of text as marks and record lines give it, 32 hex digits: a guard's name carries it
// (own_names.h).
std::string digest_of(const std::string& text);

// Takes a live lock on fd without waiting, shared, so that a new file the next call takes as its
// basis (carry.h) holds its lock already, and readers that lock the file go on; a scan's exclusive
// try tells it held. Where locks do not work, the run its mark or record line names tells a live
// one (maker_gone), so a lock that fails is no error.
void lock_live(int fd);

// Marks fd as the program's new file, which a later run's scan removes whatever it holds once
// its run is gone; false where the file system keeps no extended attributes (learned, and not
// asked again). Every mark and record line names the run that made it (run_identity).
bool mark_new_file(run_state& r, int fd);
// True when fd carries the new file's mark.
bool has_new_file_mark(int fd);
// True when fd carries any mark of the program.
bool has_mark(int fd);

// Marks the file open at fd as a basis holding text; false where the file system keeps no marks
// (or refuses this one): the caller records the name instead (record_own_name).
bool mark_basis(run_state& r, int fd, const std::string& text);

// Removes any mark of the program from the file open at fd (a settings file a killed run had
// marked): a mark never makes the settings file removable, and none outlives the next run.
void remove_mark(int fd);

// What a record line says the entry will hold.
enum class record_kind {
    made,      // the run has just made its new file under the entry: its own whatever it holds,
               // until a later line for the entry
    new_file,  // the run's new file holding text is about to get the entry as its name
    basis,     // a basis holding text is about to stand under the entry
};

// Writes and syncs a record line for entry beside the settings file name in dir, before entry
// is made. Where the record cannot be written the entry stays unproven: a leftover under it is
// then kept, never removed.
void record_own_name(run_state& r, int dir, const std::string& name, const std::string& entry, record_kind kind,
                     const std::string& text);

// True when entry, a file of the program's naming beside the settings file name in dir, open at
// fd, is provably a basis of a run of this program holding exactly the bytes recorded for it: its
// mark says so, or, where it carries none, the run record does. Reads the file; never changes it.
bool is_proven_basis(int dir, const std::string& name, const std::string& entry, int fd);

// True when entry, open at fd, is provably the program's own file: a proven basis, a file holding
// exactly the bytes of a new_file line, or one whose last line for the entry is made.
bool is_proven_own(int dir, const std::string& name, const std::string& entry, int fd);

// True when entry, open at fd, carries no mark and holds exactly the bytes of a new_file line for
// it: a new file filled whole, which can stand for the settings file.
bool is_proven_whole_new_file(int dir, const std::string& name, const std::string& entry, int fd);

// True when the run that made entry, open at fd with status opened (the run its mark names, else
// its last record line), is provably gone: a process of this machine's boot that no longer runs,
// or, for another machine's run, a file older than any run can last; one that names no run (an
// older version's) is taken for gone, its live lock alone telling. Two machines sharing a home
// see none of each other's locks: only a gone run's leftover is the scan's.
bool maker_gone(int dir, const std::string& name, const std::string& entry, int fd, const struct stat& opened);

// True when the run of identity who, which made a file of status, is provably gone, as for
// maker_gone; a who that names no run ("") is gone only once the file is older than any run lasts.
bool named_run_gone(const std::string& who, const struct stat& status);

// Removes the run record for name in dir, once its leftovers have been dealt with, unless a line
// of it is another run's that is not provably gone; a file of its name that holds anything but
// record lines stays.
void clear_record(run_state& r, int dir, const std::string& name);

// Once a call that wrote record lines has no name of the program's left (entry, its temporary
// name, is gone, and no other name's removal was refused): removes the record, so nothing but the
// settings file stays beside it.
void forget_record(run_state& r, int dir, const std::string& name, const std::string& entry);

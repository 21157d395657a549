// The new file of one write, beside the file it is to replace. Where the file system allows it
// (O_TMPFILE) the file has no name at all until it is filled and synced; it then gets one of the
// program's own naming, its temporary name (own_names.h), and it carries the new file's mark
// from the moment it is made. It holds a live lock while it exists, which tells a live one from
// the leftover of a killed run (own_files.h).
//
// The calling sequence:
//
//     new_file file;
//     if (!file.create(run, dir, name)) fail;
//     if (!file.fill(bytes, replaced)) fail;       // bytes, the replaced file's mode and owner, synced, named
//     put file.name() at name (placement.h);
//     unique_fd placed = file.take();             // once it has name for good: the mark goes
//
// Until take(), discard() or the destructor removes the file, but only while its name still is
// that file: after an exchange the name holds what was displaced, and that stays; keep_replaced()
// keeps it under a recovery name. Where the file system keeps no marks, the run record (own_files.h)
// gets a line before the file has its name.
//
// The leftovers of killed runs are leftovers.h's.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/unique_fd.h"

struct run_state;

class new_file {
public:
    new_file() = default;
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

    // Makes the file in dir for the settings file name, unnamed where the file system allows it,
    // else exclusively under a temporary name; marks it (or records it) as the program's own, and
    // takes its live lock (an unnamed one in fill, before it has a name). The run and dir must
    // outlive the object.
    // False, with nothing made, when dir is append-only or immutable (nothing made there could
    // ever be removed) or no such file can be made.
    bool create(run_state& r, int dir, const std::string& name);
    // Writes bytes, syncs them and gives an unnamed file its name. The file gets replaced's mode
    // and, as far as the caller may, its owner and group; with no replaced file, the umask's mode
    // plus read and write for its owner, or later runs could not edit it. No mode is set that the
    // file already has; where the file system keeps no modes its refusal is no error.
    bool fill(const std::string& bytes, const struct stat* replaced);

    // Appends more to the filled file, unsynced: for what another writer appended to the basis
    // before the check. False when it cannot (leased from birth, no /proc, a write refused).
    bool append(const std::string& more);
    // Syncs what was appended.
    bool sync();

    int fd() const { return fd_.get(); }
    // The temporary name; once fill() succeeded.
    const std::string& name() const { return name_; }

    // The file has taken another name: it is no longer this object's to remove, nor marked as a
    // temporary file, unless keep_mark (a mark set since, which proves it under that name). Its
    // descriptor: read-only and leased where leased_from_birth() (carry.h), else as made.
    unique_fd take(bool keep_mark = false);
    // Leased from before it had a name, and its status once filled (carry.h).
    bool leased_from_birth() const { return leased_from_birth_; }
    const struct stat& made() const { return made_; }
    // Closes the file, keeping its name: for a file system that refuses to rename an open file
    // (file_system.h). Its removal and keeping then go by the status it had.
    void let_go();
    // Closes the file and removes its name while the name still is that file; a removal refused
    // while the file is still open somewhere (EBUSY) is tried again within the run's wait.
    void discard();
    // When the temporary name holds another file than this one (what an exchange displaced and
    // could not give back), keeps it under a recovery name, and the run stops.
    void keep_replaced();

private:
    bool create_named();
    bool give_name(const std::string& bytes);

    run_state* run_ = nullptr;
    int dir_ = -1;
    unique_fd fd_;
    std::string settings_name_;
    std::string stem_;
    std::string name_;
    bool unnamed_ = false;
    struct stat let_go_ {};  // its status when let go; st_nlink 0 until then
    bool marked_ = false;    // carries the mark, else the run record has its name
    bool leased_from_birth_ = false;
    struct stat made_ {};
};

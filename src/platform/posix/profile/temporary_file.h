// The new file of one write, beside the file it is to replace. Where the file system allows it
// (O_TMPFILE) the file has no name at all until it is filled and synced; it then gets one of the
// program's own naming, "." + name + ".orthoshim-init-" + 6 random letters + ".tmp", and it
// carries the program's mark, an extended attribute, from the moment it is made. It stays locked
// while it exists, which tells a live one from the leftover of a killed run.
//
// The calling sequence:
//
//     temporary_file file;
//     if (!file.create(dir, name)) fail;
//     if (!file.fill(bytes, replaced)) fail;       // bytes, the replaced file's mode and owner, synced, named
//     rename or exchange file.name() with name;
//     unique_fd placed = file.take();             // once it has name for good: the mark goes
//
// Until take(), discard() or the destructor removes the file, but only while its name still is
// that file: after an exchange the name holds what was displaced, and that stays; keep_displaced()
// moves it to a recovery name. Where the file system keeps no marks, the run record (own_files.h)
// gets a line before the file has its name.
//
// Once a run, with the run's turn held, remove_stale_temporaries(dir, name) clears the leftovers
// of killed runs: a file is removed only when it is provably the program's own (own_files.h).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/unique_fd.h"

// What every temporary name for name starts with: "." + at most 228 bytes of name +
// ".orthoshim-init-", so the whole name fits NAME_MAX.
std::string temporary_stem(const std::string& name);

// What the fallback's private names for name start with: temporary_stem(name) + "link-"; then
// six random letters.
std::string private_link_stem(const std::string& name);

// Six random letters or digits, for a name beside the file that no other file has yet.
std::string random_letters();

// Locks fd without waiting, to mark it as held by a live writer: exclusive for a new file, shared
// for one about to stand under a temporary name. Where locks do not work, no file is ever taken
// for a stale leftover, so a lock that fails is no error.
void mark_held(int fd, int how);

// Marks fd as the program's new file, which a later run's scan removes whatever it holds; false
// where the file system keeps no extended attributes.
bool mark_own(int fd);

class temporary_file {
public:
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file();

    // Makes the file in dir (which must outlive it) for the settings file name, unnamed where the
    // file system allows it, else exclusively under temporary_stem(name) + 6 random letters +
    // ".tmp"; marks it (or records it) as the program's own, and held.
    // False, with nothing made, when dir is append-only or immutable (nothing made there could
    // ever be removed) or no such file can be made.
    bool create(int dir, const std::string& name);
    // Writes bytes, syncs them and gives an unnamed file its name. The file gets replaced's mode
    // and, as far as the caller may, its owner and group; with no replaced file, the umask's mode
    // plus read and write for its owner, or later runs could not edit it. No mode is set that the
    // file already has; where the file system keeps no modes its refusal is no error.
    bool fill(const std::string& bytes, const struct stat* replaced);

    int fd() const { return fd_.get(); }
    // The temporary name; once fill() succeeded.
    const std::string& name() const { return name_; }

    // The file has taken another name: it is no longer this object's to remove, nor marked as a
    // temporary file. Its descriptor.
    unique_fd take();
    // Closes the file and removes its name while the name still was that file.
    void discard();
    // When the temporary name holds another file than this one (what an exchange displaced and
    // could not give back), moves it to a recovery name for the settings file (recovery_name)
    // and leaves it there, never removed.
    void keep_displaced();

private:
    bool create_named();
    bool give_name(const std::string& bytes);

    int dir_ = -1;
    unique_fd fd_;
    std::string settings_name_;
    std::string stem_;
    std::string name_;
    bool unnamed_ = false;
    bool marked_ = false;  // carries the mark, else the run record has its name
};

// Where a displaced file of the settings file name is kept: name + ".kept-" + the UTC time as
// YYYYMMDDTHHMMSSZ, and "-2", "-3"... when that is taken. No scan ever removes such a file.
std::string recovery_name(const std::string& name, int attempt);

// Keeps bytes, another writer's that a call holds and could not place, in a new file under a
// recovery name for the settings file name in dir, with the mode of like (the file they came
// from) when given; never removed. From then on every call of the process fails, as after
// keep_displaced(). False when they could not be kept.
bool keep_bytes(int dir, const std::string& name, const std::string& bytes, const struct stat* like);

// Clears the leftovers of killed runs from dir beside the settings file name: files of the
// temporary or the private-link naming that the caller owns and no writer holds locked. A new
// file (its mark, or the run record), a basis holding exactly its recorded bytes (own_files.h) and
// an empty file are removed; any other may hold another program's work and is kept under a
// recovery name. The run record is emptied, and a mark on the settings file itself removed.
// Nothing else is touched. Keeping a file is no failure of the run: its writes go on.
void remove_stale_temporaries(int dir, const std::string& name);

// Where no file is at name in dir but a private name of a run's own making holds a basis it
// recorded (is_proven_basis), puts that file back at name, never over a file made there
// meanwhile. True when it did; the scan above does it first, a call that finds the name empty
// within a run too.
bool put_back_private_name(int dir, const std::string& name);

// True once this process's own exchange displaced another program's file and kept it (or could
// not move it): every later call then fails, so the run stops with its warning.
bool displaced_file_kept();

// The new file of one write, beside the file it is to replace. Its name is made of the replaced
// name and random letters and it is created exclusively, so no writer ever renames or removes
// another's; it stays locked while it exists, which tells a live one from the leftover of a
// killed run.
//
// The calling sequence:
//
//     temporary_file file;
//     if (!file.create(dir, temporary_stem(name))) fail;
//     if (!file.fill(bytes, replaced)) fail;       // bytes, the replaced file's mode and owner, synced
//     rename or exchange file.name() with name;
//     unique_fd placed = file.take();             // once it has name for good
//
// Until take(), discard() or the destructor removes the file, but only while its name still is
// that file: after an exchange the name holds what was displaced, and that stays.
//
// Once a run, with the run's turn held, remove_stale_temporaries(dir, temporary_stem(name))
// removes the leftovers of killed runs.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/unique_fd.h"

// What every temporary name for name starts with: "." + at most 240 bytes of name + ".", so the
// whole name fits NAME_MAX.
std::string temporary_stem(const std::string& name);

// Locks fd without waiting, to mark it as held by a live writer: exclusive for a new file, shared
// for one about to stand under a temporary name. Where locks do not work, no file is ever taken
// for a stale leftover, so a lock that fails is no error.
void mark_held(int fd, int how);

class temporary_file {
public:
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() { discard(); }

    // Creates the file as stem + 6 random letters in dir (which must outlive it), exclusively,
    // and marks it held. False when no such file can be made.
    bool create(int dir, const std::string& stem);
    // Writes bytes and syncs them. The file gets replaced's mode and, as far as the caller may,
    // its owner and group; with no replaced file, the umask's mode plus read and write for its
    // owner, or later runs could not edit it.
    bool fill(const std::string& bytes, const struct stat* replaced);

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }

    // The file has taken another name: it is no longer this object's to remove. Its descriptor.
    unique_fd take() { return std::move(fd_); }
    // Removes the file while its name still is that file, and closes it.
    void discard();

private:
    int dir_ = -1;
    unique_fd fd_;
    std::string name_;
};

// Removes leftovers of killed runs from dir: files of the temporary naming for stem that the
// caller owns and no writer holds locked.
void remove_stale_temporaries(int dir, const std::string& stem);

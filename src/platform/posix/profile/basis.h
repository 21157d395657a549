// The basis: what an edit was computed from, and what the file at the name must still be for the
// edit to take its place. Read once per attempt; looked at again at each check of the protocol
// (compare_and_swap.h).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/lease.h"
#include "platform/posix/profile/outcome.h"
#include "platform/posix/unique_fd.h"

struct run_state;

// The file as opened (none when there was no file, and none once read where open files are
// refused: file_system.h), the lease on it while read through that descriptor, its status then,
// its bytes.
struct basis {
    bool exists = false;  // a file was at the name
    unique_fd file;
    read_lease lease;
    struct stat status {};
    std::string text;
    bool carried = false;  // taken from the last call unread (carry.h): text is what the run left
};

// Opens and reads the file now at name in dir into b: done (b holds the file now at name, or no
// file when there is none), changed (the name changed between the look and the open: look
// again), or failed at read or busy. Only a regular file is ever opened (a device or a FIFO could
// block or act on being opened), and only one with a write bit (none for anyone is the read-only
// attribute, which binds root too) that the caller may write. It is opened read-only and leased
// (lease.h): while another program has it open for writing the read waits for it to close,
// within the run's wait. seen, where given, is the name's status from a look just before
// (locate's; st_mode 0 for a missing name), taken instead of looking again: the open is checked
// against it as against a look of its own. With seen, the file the last call placed, carried to
// this one (carry.h), is taken with its lease and the bytes that call left, unread, while that
// lease is unbroken.
outcome read_basis(run_state& r, int dir, const std::string& name, basis& b, const struct stat* seen = nullptr);

// True when the basis's file still has b.text's size.
bool same_size(const basis& b);

// True when now is text with more after it: appended to. An empty text is no such state: a file
// emptied is refilled by its writer (a copy streaming in), not appended to.
bool appended(const std::string& text, const std::string& now);

// True when the name in dir is the file open at fd.
bool is_at(int dir, const std::string& name, int fd);
// True when the name in dir is the basis: by its descriptor, or by its status where it has none.
bool name_is_basis(int dir, const std::string& name, const basis& b);

// A basis whose lease broke across its replacement (a writer is on its way into it), while it
// still stands under another name (the exchange's temporary name, the link placement's private
// name): its writers are waited out, within the run's wait, and what it holds then is read into
// carried, through its descriptor or, where the file system gives nothing of a file no longer
// named, through that name. False with no broken lease (a change the lease did not see may be a
// writer still at work, unseen, which only the name given back lets finish), once the wait is
// spent, or when it cannot be read.
bool outwait_and_read(run_state& r, int dir, basis& b, const std::string& other_name, std::string& carried);

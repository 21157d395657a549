// Moments of one profile write where a test can act as another writer would. The seam is in
// every build and only tests set it, so the writer the tests drive is the program's own. The
// calls it acts at are system_calls.h's.
#pragma once

enum class writer_moment {
    leasing,         // a read lease on the file just opened is about to be taken; a non-zero result
                     // is the error it then fails with (EINVAL: no leases here)
    before_check,    // the new file is ready; the name is about to be checked against the basis
    placing,         // the rename or exchange that puts the new file at the name (where the
                     // directory has no exchange, the moment one would be tried); a non-zero result
                     // is the error it then fails with, EINVAL: no exchange here
    placed,          // the new file has the name (or the edit was written at it); what it replaced is
                     // about to be checked
    replaced_read,   // the link placement has read the file the new file replaced through its
                     // private name; that name is about to go, or the file to be given its place back
    swapping_back,   // a rename that gives a displaced file its place back; a non-zero result is the
                     // error it then fails with
    directory_sync,  // a non-zero result is the error the directory sync then fails with
};

// Called at each moment while set; returns 0 or an error number (see the moments).
using writer_hook = int (*)(writer_moment moment);

// Sets the hook, or removes it with nullptr. Tests only; a run of the program never sets one.
void set_writer_hook(writer_hook hook);

// Moments of one profile write where a test can act as another writer would. Only the tests'
// variant of the writer (built with ORTHOSHIM_WRITER_HOOKS) has them; the program has none.
#pragma once

enum class writer_moment {
    before_commit,   // the file was checked; the new one is about to take its place
    commit,          // a non-zero result is the error the rename then fails with
    after_commit,    // the new file is in place; what it displaced is about to be checked
    directory_sync,  // a non-zero result is the error the directory sync then fails with
};

#ifdef ORTHOSHIM_WRITER_HOOKS
// Called at each moment when set; returns 0 or an error number (see the moments).
extern int (*writer_hook)(writer_moment moment);
#endif

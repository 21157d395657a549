// How the new file takes the name (step 3 of compare_and_swap.h), one strategy a file, chosen once
// per directory from what its file system can do (file_system.h):
//
//   the name missing   rename without replacing                    missing_placement.cpp
//   exchange           renameat2 RENAME_EXCHANGE, the check, the swap-back   exchange_placement.cpp
//   link               the basis under a private name, a plain rename        link_placement.cpp
//   rename             a look by bytes, a plain rename                       rename_placement.cpp
//
// Each is called with the name already looked at (step 2) and the basis marked or recorded.
#pragma once

#include <string>

#include "platform/posix/profile/basis.h"
#include "platform/posix/profile/temporary_file.h"

enum class placement_result {
    done,         // the new file has the name, and what it replaced was the basis, unchanged
    written,      // the new file has the name, and the basis's lease broke across it: its writers
                  // waited out, written holds what the basis holds now (outwait_and_read)
    changed,      // the name was no longer the basis: nothing changed (a swap-back undid it)
    failed,       // the step is recorded (run.h); the name unchanged, or the new file whole at it
    unsupported,  // the file system has no such call: the next strategy is to be tried
};

struct placing {
    int dir;
    const std::string& name;
    basis& b;  // its lease given up where a writer it caught is waited out
    temporary_file& file;
    const std::string& bytes;  // what the new file holds
    bool marked;               // the basis carries its mark, else the run record has its names
    std::string& written;      // for written: what the basis holds after its writers
};

placement_result place_at_missing_name(const placing& p);
placement_result place_by_exchange(const placing& p);
placement_result place_by_link(const placing& p);
placement_result place_by_rename(const placing& p);

// A rename at the placing or swapping_back moment, which a test may make fail (writer_hooks.h).
int rename_at(int dir, const std::string& from, const std::string& to, unsigned flags, bool swapping_back);

// What a step of one profile write came to: the one result the read, the placements, the
// compare-and-swap and the append return, and the step a failure was at. The writer's entry
// records a call's failed step once (writer.h); nothing below it records anything.
#pragma once

enum class failed_step {
    none,
    locate,           // no directory to write in, or a link on the way refused (locate.h)
    other_directory,  // the run's directory was replaced since its first call
    stopped,          // an earlier call of the run kept a file: the run is stopped
    read,             // the file at the name: not a regular file, read-only, or an error
    busy,             // another program held the file open for writing through the run's wait
    vanished,         // no file where an earlier call had one, through the run's wait
    edit,             // the edit cannot be made of the basis's text
    attempts,         // other writers changed the file at every reread or carry-over
    create,           // the new file cannot be made beside the name
    fill,             // its bytes, mode, owner or sync, or its temporary name
    check,            // a look at the name or at the replaced file failed, or the new file was
                      // written to while it had the name
    place,            // the placement: the rename or exchange that puts the new file at the name
    swap_back,        // the replaced file could not get the name back: it is kept
    sync,             // the directory sync; the edit is at the name
    late_read,        // the replaced file's writers outlasted the wait, or it cannot be read
    join,             // the file just placed changed otherwise than appended to: the bytes kept
    append,           // another writer's append, carried into the file just placed in place,
                      // could not be written whole: the bytes kept
    memory,           // out of memory
};

struct outcome {
    enum kind {
        done,           // the step did what it was for: the basis read, the edit placed (and what
                        // it replaced was the basis, unchanged), the bytes appended
        changed,        // the name is no longer the file the step took it for: nothing of the
                        // step's stays, and the caller looks again
        written_since,  // the edit is placed, but the file it replaced was written to meanwhile
        failed,         // at step; what the file then holds is compare_and_swap.h's
    };
    kind is;
    failed_step step = failed_step::none;
};

constexpr outcome done{outcome::done};
constexpr outcome changed{outcome::changed};
constexpr outcome written_since{outcome::written_since};
constexpr outcome failed_at(failed_step step) { return {outcome::failed, step}; }

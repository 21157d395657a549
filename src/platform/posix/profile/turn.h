// The run's turn at a directory: an exclusive lock on it, taken by the first write of the run
// and kept to the end of the process, so parallel runs do not interleave their calls. Every
// compare-and-swap checks the file itself, so the turn orders runs but guards nothing: a lock
// anyone who can read the directory may take can slow a run, never stop it.
#pragma once

enum class turn {
    taken,    // this call took the turn: the first at this directory
    held,     // an earlier call of the run took it
    without,  // not held: waited out, locks not supported here, or an error
};

// Takes the run's turn at dir, waiting at most 10 s in all the run, however many calls it
// makes. A turn held at another directory is given up first.
turn take_turn(int dir);

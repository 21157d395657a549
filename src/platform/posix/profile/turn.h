// The run's turn at a directory: an exclusive lock on it, taken by the first write of the run
// and held to the end of the process (run.h), so parallel runs do not interleave their calls.
// Every compare-and-swap checks the file itself, so the turn orders runs but guards nothing: a
// lock anyone who can read the directory may take can slow a run, never stop it.
#pragma once

enum class turn {
    taken,    // this call took the turn: the first at the run's directory
    held,     // an earlier call of the run took it
    without,  // not held: waited out, locks not supported here, or an error
};

// Takes the run's turn at dir, the run's directory, waiting at most others_wait (run.h) in all the
// run, however many calls it makes.
turn take_turn(int dir);

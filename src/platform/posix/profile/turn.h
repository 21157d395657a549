// The run's turn at a directory: an exclusive lock on it, taken by the first write of the run
// and held to the end of the process (run.h), so parallel runs do not interleave their calls.
// Every compare-and-swap checks the file itself, so the turn orders runs but guards nothing: a
// lock anyone who can read the directory may take can slow a run, never stop it.
#pragma once

struct run_state;

// Takes the run's turn at dir, the run's directory, waiting at most others_wait (run.h) in all the
// run, however many calls it makes. True when this call took it: the run's first at the
// directory. False when an earlier call holds it, or it is not held (waited out, locks not
// supported here, or an error): the call goes on all the same.
bool take_turn(run_state& r, int dir);

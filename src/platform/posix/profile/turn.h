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

#include <string>

// The turn between machines: where other machines reach the directory (the profile's
// one_machine false), whose runs the lock above never meets, a call holds the turn file
// "." + name + ".orthoshim-init-turn" beside the settings file from its first look to its
// outcome. It is made exclusively, which the server decides, and names the run; another run's
// call waits for it within the run's wait, and takes away one whose run is provably gone
// (own_files.h), of runs that found it so only one; one that names this run (an earlier call's,
// its removal failed) is this call's. Waited out, or where it cannot be made, the call goes on
// without it: the compare-and-swap still checks, so it too orders calls and guards nothing.
class shared_turn {
public:
    shared_turn(run_state& r, int dir, const std::string& name);
    shared_turn(const shared_turn&) = delete;
    shared_turn& operator=(const shared_turn&) = delete;
    // Removes the turn file, closed, when this call made it.
    ~shared_turn();

private:
    run_state* run_ = nullptr;
    int dir_ = -1;
    std::string name_;  // the turn file's, while the call holds it
    std::string line_;  // what it holds
};

// Removes the turn files that runs set aside to take away (turn file + "-" + 6 letters) and were
// stopped before they could: those of gone runs, or holding no line. Once a run, with its turn.
void clear_turns_set_aside(run_state& r, int dir, const std::string& name);

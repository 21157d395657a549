// What killed runs leave beside the settings file, and what a run keeps: the scan that clears
// the leftovers, the put-back of a basis left only under its private name, and the keeping of
// another writer's bytes under a recovery name (own_names.h). The proof that a leftover is the
// program's own is own_files.h's.
#pragma once

#include <sys/stat.h>

#include <string>

struct run_state;

// Clears the leftovers of killed runs from dir beside the settings file name: first the guard of
// a rewrite in place cut short, whose bytes go back into the file; files of the
// temporary or the private naming that the caller owns and no writer holds a live lock on. A new
// file (its mark, or the run record), a basis holding exactly its recorded bytes (own_files.h) and
// an empty file are removed; any other may hold another program's work and is kept. The run
// record is emptied, and a mark on the settings file itself removed. Nothing else is touched.
// Keeping a file is no failure of the run: its writes go on. Once a run, with its turn held.
void clear_leftovers(run_state& r, int dir, const std::string& name);

// Where no file is at name in dir but a private name of a run's own making holds a basis it
// recorded (is_proven_basis), puts that file back at name, never over a file made there
// meanwhile; where a rename over a file removes it first (file_system.h), a gone run's new file
// filled whole (is_proven_whole_new_file) too. True when it did; the scan above does it first, a
// call that finds the name empty within a run too.
bool put_back_private_name(run_state& r, int dir, const std::string& name);

// Keeps bytes, another writer's that a call holds and could not place, in a new file under a
// recovery name for the settings file name in dir, with the mode of like (the file they came
// from) when given. The run stops, as after new_file::keep_replaced(). False when they
// could not be kept.
bool keep_bytes(run_state& r, int dir, const std::string& name, const std::string& bytes, const struct stat* like);

// The names of the program's own files beside the settings file name, all of one naming:
//
//   temporary name  "." + name + ".orthoshim-init-" + 6 letters + ".tmp"   a new file
//   private name    "." + name + ".orthoshim-init-link-" + 6 letters     the link placement's basis
//   record          "." + name + ".orthoshim-init-lock"                  the run record (own_files.h)
//   turn file       "." + name + ".orthoshim-init-turn"                  a call's turn between machines
//                                                                        (turn.h)
//   guard           "." + name + ".orthoshim-init-guard-" + 6 letters    the old file, while the file is
//                   + "-" + the digest of what it holds                  rewritten in place
//   recovery name   name + ".kept-" + YYYYMMDDTHHMMSSZ [+ "-2", "-3"...]  a kept file, never removed
//
// name is cut where the whole would not fit NAME_MAX. And the move of a file to a recovery name.
#pragma once

#include <string>

// How many random names are tried before a call gives up on finding a free one.
constexpr int max_name_tries = 100;

// What every name of the program's naming for name starts with: "." + at most 228 bytes of name +
// ".orthoshim-init-".
std::string temporary_stem(const std::string& name);

// What the link placement's private names for name start with: temporary_stem(name) + "link-".
std::string private_name_stem(const std::string& name);

// What the guards' names for name start with: "." + at most 193 bytes of name +
// ".orthoshim-init-guard-".
std::string guard_stem(const std::string& name);

// A new guard name for name, of the guard holding bytes of digest (own_files.h's digest_of): a
// name of its own each time, which proves the guard by what it holds without a mark or a record,
// where a file system keeps neither.
std::string random_guard_name(const std::string& name, const std::string& digest);

// The digest entry, a guard name for name, says its file holds; "" when entry is no such name.
std::string guard_digest(const char* entry, const std::string& name);

// The turn file's name for name: temporary_stem(name) + "turn".
std::string turn_name(const std::string& name);

// Six random letters or digits, for a name beside the file that no other file has yet.
std::string random_letters();

// A new temporary name for name: stem + 6 random letters + ".tmp".
std::string random_temporary_name(const std::string& stem);

// True for stem + 6 random letters + suffix.
bool is_random_name(const char* entry, const std::string& stem, const char* suffix);
// True for a temporary name of stem.
bool is_temporary_name(const char* entry, const std::string& stem);

// The attempt'th recovery name for the settings file name, of the UTC time now.
std::string recovery_name(const std::string& name, int attempt);

struct file_system;

// Moves from in dir to a free recovery name for the settings file name, never over another
// file; there it stays, never removed. False, errno set, when no such name could be had.
bool keep_under_recovery_name(file_system& fs, int dir, const std::string& from, const std::string& name);

// Test helper: runs a program as a user would, with exactly the environment given, and a
// temporary directory for each test's files.
#pragma once

#include <string>
#include <vector>

struct program_result {
    int exit_status = -1;  // -1 when it did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
};

#include <sys/types.h>

// Starts argv[0] (a path) with argv and exactly env ("NAME=value" entries) in directory cwd,
// standard input from /dev/null and its output to the files named (created or emptied).
// The child's pid, or -1.
pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                    const std::string& out_path = "/dev/null", const std::string& err_path = "/dev/null");

// Runs argv[0] (a path) with argv and exactly env ("NAME=value" entries) in directory cwd.
program_result run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd = ".");

// A new empty directory under $TMPDIR (or /tmp); remove_tree() deletes it and everything in it.
std::string make_temp_directory();
void remove_tree(const std::string& path);

// Whole-file helpers; read_file gives "" with ok=false when the file cannot be read.
std::string read_file(const std::string& path, bool* ok = nullptr);
void write_file(const std::string& path, const std::string& bytes);
bool path_exists(const std::string& path);

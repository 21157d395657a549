// Test helper: a new directory under $TMPDIR (or /tmp), mode 0755 so another user can reach it,
// with an empty home directory in it (mode 0755). The object removes the directory and all it holds
// when it goes, also when an assertion ended the test early.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "run_program.h"

class temp_home {
public:
    temp_home() : root(make_temp_directory()), home(root + "/home"), file(home + "/orthoshim.ini") {
        made_ = !root.empty() && chmod(root.c_str(), 0755) == 0 && mkdir(home.c_str(), 0755) == 0;
    }
    ~temp_home() { remove_tree(root); }
    temp_home(const temp_home&) = delete;
    temp_home& operator=(const temp_home&) = delete;

    // False when the directories could not be made; the test should stop (ASSERT_TRUE(made())).
    bool made() const { return made_; }

    std::string root;  // whatever root names when the object goes is removed
    std::string home;  // root/home
    std::string file;  // home/orthoshim.ini, not created

private:
    bool made_ = false;
};

// Shared by the fault tests: the program's calls and the states they pass through, processes,
// an unprivileged user, and directory listings.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "../common/run_program.h"
#include "../common/warning_lines.h"

// The text of the file after each prefix of one complete run's calls (expected_run_calls) on
// start, as the writer's text edit makes them: the first is start itself, the last the finished file.
std::vector<std::string> run_states(const std::string& start);

// The environment every run gets besides its own variables.
std::vector<std::string> base_environment(const std::vector<std::string>& env);

// The names in a directory, "." and ".." left out.
std::set<std::string> directory_names(const std::string& dir);

// The names in dir once FUSE's stand-ins for files still open when unlinked or renamed over
// (.fuse_hiddenNNN, gone when the last close reaches the file system, after the process ended)
// are gone, waiting up to 2 s for them.
std::set<std::string> settled_names(const std::string& dir);

// Every path under root (relative, root itself left out), links not followed.
std::set<std::string> tree_paths(const std::string& root);

// An unprivileged user to run the program as: nobody (65534) when the tests run as root, through
// setpriv; the tests' own user otherwise.
struct unprivileged_user {
    uid_t uid;
    gid_t gid;
    bool switched;  // runs go through setpriv
};
unprivileged_user the_unprivileged_user();

// argv run as that user.
std::vector<std::string> as_unprivileged(const unprivileged_user& user, const std::vector<std::string>& argv);

// True when the user can run program: every directory above it must be searchable by them.
bool can_run(const unprivileged_user& user, const std::string& program);

// A new temporary root the user can reach, with a copy of the program in it that the user can
// run; fails the test (fatally) when either cannot be had.
void make_unprivileged_root(const unprivileged_user& user, std::string& root, std::string& program);

// Copies the built program to dir/orthoshim-init (mode 0755), where the unprivileged user can run
// it whatever the modes of the build tree's parents; the copy's path, or "" on failure.
std::string copy_program(const std::string& dir);

// The warning line the program writes for a CP932 message, in UTF-8 under LC_ALL=C.UTF-8, from a
// run that had or had not written.
// Skips a reproduction of a fault found from outside that the writer does not yet mend, saying
// which: kept and run as a test, it shows the fault the moment the skip goes, or when
// ORTHOSHIM_OPEN_FAULTS=run is set, as for working on a mend.
bool open_faults_run();
// The switch keeps an unbraced if around it from taking an else of its own, as gtest's macros do.
#define OPEN_FAULT(what) \
    switch (0)           \
    case 0:              \
    default:             \
        if (!open_faults_run()) GTEST_SKIP() << "open fault, not yet mended: " << (what)

std::string warning_line(const std::string& utf8_text, run_wrote wrote = run_wrote::yes);

// True when strace can trace a program here (it needs ptrace).
bool can_trace();

// The environment of a run under strace: base_environment(env), and no leak check by the
// sanitizers, which cannot work under a tracer.
std::vector<std::string> traced_environment(const std::vector<std::string>& env);

// True for a recovery name the writer keeps another writer's displaced file under:
// "orthoshim.ini.kept-" and the UTC time.
bool is_kept_name(const std::string& name);

// The names in dir, each after a space, for a message; " (nothing)" for none.
std::string listing(const std::string& dir);

// How often one fault was seen over a test's trials, and how it looked the first time.
struct tally {
    explicit tally(const char* fault) : what(fault) {}
    const char* what;
    int count = 0;
    std::string first;
    void saw(bool fault, const std::string& how) {
        if (fault && count++ == 0) first = how;
    }
};

// Fails the test unless the fault was never seen in the trials, saying how often and how it was.
void expect_never(const tally& fault, int trials);

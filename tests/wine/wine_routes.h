// Test helper: the shared route table under Wine, and what a run must leave alone outside the
// folder it works in.
#pragma once

#include <set>
#include <string>

#include "location_cases.h"
#include "wine_support.h"

// Runs the row below C:\routes\<row name> of prefix (Japanese locale) and checks exit status 1, no
// box, the default file where the row says, no other path below that root, and nothing changed
// at the top of C:\ or in C:\windows\win.ini.
void expect_route_under_wine(const wine_prefix& prefix, const location_case& row);

// Every name below the Unix directory root, '/'-separated, relative to it.
std::set<std::string> tree_below(const std::string& root);

// What a run anywhere must not change: the names at the top of C:\ and the bytes of win.ini,
// where Wine's profile service writes when it cannot use the name it was given.
std::string outside_state(const wine_prefix& prefix);

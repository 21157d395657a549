// The content of the settings file: the sections the program manages and their defaults.
#pragma once

#include <cstddef>
#include <string>

#include "settings/warnings.h"

struct profile_entry {
    const char* key;
    const char* value;
};

// The managed sections, in the order they are erased.
extern const char* const MANAGED_SECTIONS[5];

constexpr char NOCHECK_SECTION[] = "NOCHECK";
constexpr char SEARCH_SECTION[] = "SEARCH";

// The defaults, in the order they are written. SEARCH values carry their quotes.
extern const profile_entry NOCHECK_DEFAULTS[3];
extern const profile_entry SEARCH_DEFAULTS[25];

// Erases the managed sections in order; warns and stops at the first that fails.
bool reset_settings_sections(const std::string& path);

// Writes the NOCHECK and SEARCH defaults in order, one call each; warns and stops at the first
// that fails, keeping what was written before it.
bool write_default_settings(const std::string& path);

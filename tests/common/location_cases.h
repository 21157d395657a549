// Test helper: the routes to the settings file, one row each, driven by every target that can take
// the row (the native program, the .exe in a 32-bit Wine prefix, the .exe through WoW64). A row's
// paths lie below a root of the target's choosing: HOME and Personal are Windows-form text below
// it ("\\" separates, UTF-8), the expected paths '/'-separated names below it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

enum location_target : unsigned {
    TARGET_NATIVE = 1u,
    TARGET_WINE = 2u,
    TARGET_WOW64 = 4u,
    EVERY_TARGET = 7u,
};

struct location_case {
    const char* name;
    unsigned targets;                      // the location_target bits that drive the row
    const char* home;                      // HOME below the root, or nullptr for the registry route
    const char* personal;                  // Personal below the root (the registry route), or nullptr
    bool binary;                           // Personal stored as REG_BINARY without a terminator (Windows only)
    bool cp932;                            // the names need the ANSI code page 932
    std::vector<const char*> directories;  // made below the root before the run
    const char* settings_file;             // where orthoshim.ini must be afterwards
};

// 表 is 95 5C in code page 932: its second byte is not a trailing backslash.
inline const std::vector<location_case>& location_cases() {
    // A row a case reads better than a field a line.
    // clang-format off
    static const std::vector<location_case> cases = {
        {"HomeIsTheDirectoryWithoutSubfolder", EVERY_TARGET, "home\\me", nullptr, false, false,
         {"home/me"}, "home/me/orthoshim.ini"},
        {"HomeTrailingBackslashesAreTrimmed", EVERY_TARGET, "home\\me\\\\\\", nullptr, false, false,
         {"home/me"}, "home/me/orthoshim.ini"},
        {"RegistryRouteCreatesTheAspellFolder", EVERY_TARGET, nullptr, "docs\\", false, false, {"docs"},
         "docs/aspell/orthoshim.ini"},
        {"RegistryRouteWithASpaceInTheName", TARGET_NATIVE | TARGET_WINE, nullptr, "My Documents", false,
         false, {"My Documents"}, "My Documents/aspell/orthoshim.ini"},
        {"RegistryDoubleByteEndingIn5CIsKeptWhole", TARGET_NATIVE | TARGET_WINE, nullptr, "表", false, true,
         {"表"}, "表/aspell/orthoshim.ini"},
        {"RegistryBinaryValueWithoutTerminatorGivesNoGarbage", TARGET_WINE, nullptr, "bin", true, false,
         {"bin"}, "bin/aspell/orthoshim.ini"},
        // Whole Japanese names: no folder cut short (田 for 田中), none dropped (ソフト for 表).
        {"HomeWithAJapaneseName", EVERY_TARGET, "Users\\田中", nullptr, false, true, {"Users"},
         "Users/田中/orthoshim.ini"},
        {"HomeEndingInADoubleByteCharacterAndABackslash", TARGET_NATIVE | TARGET_WINE, "ソフト\\表\\",
         nullptr, false, true, {"ソフト/表"}, "ソフト/表/orthoshim.ini"},
        // Windows drops trailing spaces and dots of a name: one folder, named without them.
        {"HomeEndingInASpace", TARGET_WINE, "new ", nullptr, false, false, {}, "new/orthoshim.ini"},
        {"HomeEndingInDots", TARGET_WINE, "new..", nullptr, false, false, {}, "new/orthoshim.ini"},
        {"HomeEndingInASpaceAndABackslash", TARGET_WINE, "new \\", nullptr, false, false, {},
         "new/orthoshim.ini"},
    };
    // clang-format on
    return cases;
}

// Names the row in failure messages instead of dumping its fields.
inline void PrintTo(const location_case& row, std::ostream* out) { *out << row.name; }

// The rows that target drives, for a parameterised suite.
inline std::vector<location_case> location_cases_for(location_target target) {
    std::vector<location_case> rows;
    for (const location_case& row : location_cases()) {
        if ((row.targets & target) != 0) rows.push_back(row);
    }
    return rows;
}

// Every path below the root after the run: the prepared directories, the settings file and each
// folder above them. Anything else is a stray.
inline std::set<std::string> expected_location_tree(const location_case& row) {
    std::set<std::string> tree;
    std::vector<std::string> paths(row.directories.begin(), row.directories.end());
    paths.emplace_back(row.settings_file);
    for (const std::string& path : paths) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            tree.insert(path.substr(0, slash));
        }
        tree.insert(path);
    }
    return tree;
}

// A row's test name: its own.
inline std::string location_case_name(const testing::TestParamInfo<location_case>& row) { return row.param.name; }

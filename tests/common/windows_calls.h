// Test helper: single WritePrivateProfileStringA calls and what real Windows leaves after each,
// from its recorded results. The native writer must leave exactly this; Wine may differ only by
// the departures a case names (the Wine cross-check).
#pragma once

#include <optional>
#include <ostream>
#include <string>

// Where Wine 8 departs from Windows on a single call.
enum wine_call_departure : unsigned {
    creates_no_file_on_deletion = 1u << 0,  // a removal on a missing file succeeds and creates nothing
};

struct windows_call {
    const char* name;                   // for test names: letters, digits and '_'
    std::optional<std::string> before;  // the file before the call; none: no file
    bool directory = true;              // the file's directory exists
    const char* section;                // nullptr where the call passes none
    const char* key;
    const char* value;
    bool succeeds;
    std::optional<std::string> after;  // the file after the call; none: no file
    unsigned wine_departures = 0;
};

// Test parameters print as their name.
inline void PrintTo(const windows_call& call, std::ostream* out) { *out << call.name; }

inline const std::string three_sections_file =
    "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n";

inline const windows_call windows_calls[] = {
    {"SetOnAMissingFile", std::nullopt, true, "App", "key", "string", true, "[App]\r\nkey=string\r\n"},
    {"EmptyValueOnAMissingFile", std::nullopt, true, "App", "key", "", true, "[App]\r\nkey=\r\n"},
    {"SectionRemovalOnAMissingFile", std::nullopt, true, "App", nullptr, "string", true, "",
     creates_no_file_on_deletion},
    {"SectionRemovalWithoutValueOnAMissingFile", std::nullopt, true, "App", nullptr, nullptr, true, "",
     creates_no_file_on_deletion},
    {"KeyRemovalOnAMissingFile", std::nullopt, true, "App", "key", nullptr, true, "", creates_no_file_on_deletion},
    {"NoSectionOnAMissingFile", std::nullopt, true, nullptr, "key", "string", false, std::nullopt},
    {"SetWhereTheDirectoryIsMissing", std::nullopt, false, "App", "key", "string", false, std::nullopt},
    {"RemovalWhereTheDirectoryIsMissing", std::nullopt, false, "App", nullptr, nullptr, false, std::nullopt},
    {"KeyRemovalOnAnExistingFile", three_sections_file, true, "App1", "key2", nullptr, true,
     "[App1]\r\nkey1=string1\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n"},
    {"AbsentKeyRemovalOnAnExistingFile", three_sections_file, true, "App1", "key9", nullptr, true, three_sections_file},
    {"SectionRemovalOnAnExistingFile", three_sections_file, true, "App1", nullptr, "string", true,
     "[App2]\r\nkey4=string4\r\n"},
    {"AbsentSectionRemovalOnAnEmptyFile", std::string(), true, "App", nullptr, nullptr, true, std::string()},
};

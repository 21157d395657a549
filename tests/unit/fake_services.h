// A scripted fake of the services: records every call, keeps a small model of the settings file
// and the file system, and can make any call fail.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"

// One warning: the text and caption bytes exactly as the logic passed them (code page 932), and
// the English meaning it came with.
struct fake_message {
    std::string text;
    std::string caption;
    std::string meaning;
};

using fake_section = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

struct fake_state {
    std::map<std::string, std::string> environment;
    std::set<std::string> inexact_variables;        // those the ANSI code page cannot spell exactly
    std::map<std::string, std::string> full_names;  // GetFullPathNameA; any other path is its own
    bool full_name_fails = false;
    bool cp932 = false;  // lead bytes of code page 932 when true, none otherwise

    LONG open_key_result = ERROR_SUCCESS;
    LONG query_size_result = ERROR_SUCCESS;
    LONG query_read_result = ERROR_SUCCESS;
    std::string personal;  // the value's bytes exactly as stored, no terminator added
    int open_keys = 0;

    std::map<std::string, DWORD> attributes;  // a missing path has INVALID_FILE_ATTRIBUTES
    bool create_directory_succeeds = true;

    std::set<int> failing_writes;  // indices of the WritePrivateProfileStringA calls that fail
    int write_calls = 0;
    std::vector<fake_section> profile;  // the settings file, in file order

    std::vector<std::string> calls;
    std::vector<fake_message> messages;
};

// The fake's state; reset_fake() returns it to a machine with nothing set.
fake_state& fake();
void reset_fake();

// The profile as "[S]k=v;..." text, for comparing whole states.
std::string describe_profile();

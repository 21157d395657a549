// The text of a private-profile file before and after one write call. Pure: no I/O.
#pragma once

#include <string>

// Sets key to value in the first section named section (names compared without regard to ASCII
// case), adding the key or the section when absent; with no value removes the first such key; with
// no key removes every section of that name. Only the lines the call changes differ in after; new
// lines use the text's first line break (CRLF when it has none), except where a lone CR would join
// the line after it. False, after unspecified, when the call cannot be done: no section, or a text
// that begins with a UTF-16 byte-order mark.
bool apply_profile_call(const std::string& before, const char* section, const char* key,
                        const char* value, std::string& after);

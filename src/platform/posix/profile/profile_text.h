// The text of a private-profile file before and after one write call. Pure: no I/O.
#pragma once

#include <string>

// WritePrivateProfileStringA's edit, as Windows reads and writes the file. Names lose their leading
// and trailing spaces and match without regard to ASCII case; comment lines (';' first) are never
// keys. With a value, sets key in the first section of that name, in place (as the file spells it)
// or after the section's last key line, adding the section at the end when absent; with no value,
// removes that key's first line there; with no key, removes every section of that name: headers and
// key lines, not comments or blank lines. Only the lines the call changes differ in after; new lines
// end in the text's first line break (CRLF when it has none). ANSI text is read in the locale's
// charset; a text that starts FF FE is UTF-16LE and edited so, the call's strings converted to it.
// False, after unspecified, when the call cannot be done: no section, a string with no UTF-16 form
// for a UTF-16LE text, or such a text of an odd number of bytes.
bool apply_profile_call(const std::string& before, const char* section, const char* key, const char* value,
                        std::string& after);

// Text of the ANSI code page (the locale's charset) in other encodings.
#pragma once

#include <string>

// ansi converted to UTF-16 code units; false, out unspecified, when a byte sequence of ansi is not
// a character of the charset or has no UTF-16 form.
bool ansi_to_utf16(const std::string& ansi, std::u16string& out);

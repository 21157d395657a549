// Text of the ANSI code page (the locale's charset) and of code page 932 in other encodings.
#pragma once

#include <string>

// text converted from charset from to charset to by the C library's iconv; false, out
// unspecified, when there is no such conversion or a byte sequence of text has no form in to.
bool convert_charset(const std::string& text, const char* from, const char* to, std::string& out);

// ansi converted to UTF-16 code units; false, out unspecified, when a byte sequence of ansi is not
// a character of the charset or has no UTF-16 form. A Shift_JIS locale is code page 932 as Windows
// maps it, 80, A0 and FD-FF included.
bool ansi_to_utf16(const std::string& ansi, std::u16string& out);

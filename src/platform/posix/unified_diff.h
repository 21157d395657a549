// Two texts as a unified diff, the form patch(1) applies.
#pragma once

#include <string>

// The lines of before and after that differ, as a unified diff with three lines of context under
// the headers "--- old_label" and "+++ new_label"; "" when the texts are equal. Lines are split
// after each LF and compared byte for byte, CR and all; a last line without a break is marked
// "\ No newline at end of file", as diff(1) marks it.
std::string unified_diff(const std::string& before, const std::string& after, const std::string& old_label,
                         const std::string& new_label);

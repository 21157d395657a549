// Comparing names the way Windows compares registry keys and charset names: ASCII letters without
// regard to case, every other byte as it is.
#pragma once

// True when a and b are equal without regard to ASCII case.
inline bool equal_ignoring_case(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a;
        char y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

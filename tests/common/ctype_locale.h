// Test helper: LC_CTYPE, which the POSIX layer takes the ANSI code page from, set for one scope.
#pragma once

#include <clocale>
#include <string>

// Sets LC_CTYPE to name and puts the old one back; available is false when name is not installed.
struct ctype_locale {
    explicit ctype_locale(const char* locale) : saved(std::setlocale(LC_CTYPE, nullptr)), name(locale) {
        available = std::setlocale(LC_CTYPE, locale) != nullptr;
    }
    ~ctype_locale() { std::setlocale(LC_CTYPE, saved.c_str()); }
    ctype_locale(const ctype_locale&) = delete;
    ctype_locale& operator=(const ctype_locale&) = delete;
    std::string saved;
    std::string name;
    bool available = false;
};

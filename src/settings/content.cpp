#include "settings/content.h"

#include "platform/services.h"
#include "platform/warn.h"

namespace {

// Character classes for the library's word search, each quoted as it is stored. The \u escapes
// are literal text for the library to read, not characters.
constexpr char CLASS_ASCII[] = R"("A-Za-z")";
constexpr char CLASS_GREEK[] = R"("A-Za-z\u0370-\u03E1\u03F0-\u03FF\u1F00?\u1FFF\u10140?\u1018F")";
constexpr char CLASS_ARABIC[] = R"("A-Za-z\u0600-\u06FF\u0750-\u077F\u0B50-\u0DFF\uFE70-\uFEFF")";
constexpr char CLASS_THAI[] = R"("A-Za-z\u0E00-\u0E7F")";
constexpr char CLASS_WIDE[] = R"("A-Za-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u00FF\u0100-\u0105\u010C\u010D\u0110-\u0113)"
                              R"(\u0116-\u0119\u011E\u011F\u0122\u0123\u012A\u012B\u012E\u012F\u0131\u0130\u0136\u0137)"
                              R"(\u013B\u013C\u0145\u0146\u014C\u014D\u0152\u0153\u0156\u0157\u015E\u015F\u0160\u0161)"
                              R"(\u016A\u016B\u0172\u0173\u0178\u017D\u017E\u0192\u01A0\u01A1\u01AF\u01B0\u0304)"
                              R"(\u0400-\u0479\u0490\u0491\u04AE\u04AF\u04E8\u04E9\u05D0-\u05EA")";

bool write_entries(const char* section, const profile_entry* entries, std::size_t count, const std::string& path) {
    for (std::size_t i = 0; i < count; ++i) {
        if (WritePrivateProfileStringA(section, entries[i].key, entries[i].value, path.c_str()) == 0) {
            warn(MSG_SAVE_FAILED);
            return false;
        }
    }
    return true;
}

}  // namespace

const char* const MANAGED_SECTIONS[5] = {"COMMON", "NOCHECK", "CHARSET_DIC", "CHARSET_ENCODING", "SEARCH"};

const profile_entry NOCHECK_DEFAULTS[3] = {
    {".txt", "115564"},
    {"new", "115564"},
    {"ZezoDozo", "21250"},
};

const profile_entry SEARCH_DEFAULTS[25] = {
    {"1", CLASS_WIDE},  {"2", CLASS_WIDE},   {"3", CLASS_WIDE},   {"4", CLASS_WIDE},   {"5", CLASS_WIDE},
    {"6", CLASS_WIDE},  {"7", CLASS_WIDE},   {"8", CLASS_WIDE},   {"9", CLASS_WIDE},   {"10", CLASS_WIDE},
    {"11", CLASS_WIDE}, {"12", CLASS_WIDE},  {"13", CLASS_WIDE},  {"14", CLASS_WIDE},  {"15", CLASS_GREEK},
    {"16", CLASS_WIDE}, {"17", CLASS_ASCII}, {"18", CLASS_WIDE},  {"19", CLASS_WIDE},  {"20", CLASS_ARABIC},
    {"21", CLASS_THAI}, {"22", CLASS_WIDE},  {"23", CLASS_ASCII}, {"24", CLASS_ASCII}, {"25", CLASS_ASCII},
};

bool reset_settings_sections(const std::string& path) {
    for (const char* section : MANAGED_SECTIONS) {
        if (WritePrivateProfileStringA(section, nullptr, nullptr, path.c_str()) == 0) {
            warn(MSG_SAVE_FAILED);
            return false;
        }
    }
    return true;
}

bool write_default_settings(const std::string& path) {
    return write_entries(NOCHECK_SECTION, NOCHECK_DEFAULTS, 3, path) &&
           write_entries(SEARCH_SECTION, SEARCH_DEFAULTS, 25, path);
}

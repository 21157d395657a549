// Test helper: the default content, written out independently of the program's own tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

using expected_entry = std::pair<std::string, std::string>;

inline std::vector<expected_entry> expected_nocheck() {
    return {{".txt", "115564"}, {"new", "115564"}, {"ZezoDozo", "21250"}};
}

inline std::vector<expected_entry> expected_search() {
    const std::string wide =
        "\"A-Za-z\\u00C0-\\u00D6\\u00D8-\\u00F6\\u00F8-\\u00FF\\u0100-\\u0105\\u010C\\u010D\\u0110-\\u0113"
        "\\u0116-\\u0119\\u011E\\u011F\\u0122\\u0123\\u012A\\u012B\\u012E\\u012F\\u0131\\u0130\\u0136\\u0137"
        "\\u013B\\u013C\\u0145\\u0146\\u014C\\u014D\\u0152\\u0153\\u0156\\u0157\\u015E\\u015F\\u0160\\u0161"
        "\\u016A\\u016B\\u0172\\u0173\\u0178\\u017D\\u017E\\u0192\\u01A0\\u01A1\\u01AF\\u01B0\\u0304"
        "\\u0400-\\u0479\\u0490\\u0491\\u04AE\\u04AF\\u04E8\\u04E9\\u05D0-\\u05EA\"";
    const std::string greek = "\"A-Za-z\\u0370-\\u03E1\\u03F0-\\u03FF\\u1F00?\\u1FFF\\u10140?\\u1018F\"";
    const std::string arabic = "\"A-Za-z\\u0600-\\u06FF\\u0750-\\u077F\\u0B50-\\u0DFF\\uFE70-\\uFEFF\"";
    const std::string thai = "\"A-Za-z\\u0E00-\\u0E7F\"";
    const std::string ascii = "\"A-Za-z\"";
    std::vector<expected_entry> entries;
    for (int key = 1; key <= 25; ++key) {
        const std::string& value = key == 15                 ? greek
                                   : key == 17 || key >= 23 ? ascii
                                   : key == 20              ? arabic
                                   : key == 21              ? thai
                                                            : wide;
        entries.emplace_back(std::to_string(key), value);
    }
    return entries;
}

// The managed sections as the writer lays them out, each line ended by newline.
inline std::string expected_managed_text(const std::string& newline = "\r\n") {
    std::string text = "[NOCHECK]" + newline;
    for (const auto& [key, value] : expected_nocheck()) text += key + "=" + value + newline;
    text += "[SEARCH]" + newline;
    for (const auto& [key, value] : expected_search()) text += key + "=" + value + newline;
    return text;
}

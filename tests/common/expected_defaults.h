// Test helper: what a run must do and leave, written out independently of the program's own
// tables: the managed sections, the run's calls, and the bytes of the file afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profile_reader.h"

using expected_entry = std::pair<std::string, std::string>;

// The sections a run erases, in the order it erases them.
inline std::vector<std::string> expected_managed_sections() {
    return {"COMMON", "NOCHECK", "CHARSET_DIC", "CHARSET_ENCODING", "SEARCH"};
}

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
        const std::string& value = key == 15                ? greek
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

// One WritePrivateProfileStringA call; no key or no value where the call passes none.
struct expected_call {
    std::string section;
    std::optional<std::string> key;
    std::optional<std::string> value;
};

inline const char* or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The 34 calls of a successful run, in order: the probe, the five erasures, the 28 defaults.
inline std::vector<expected_call> expected_run_calls() {
    std::vector<expected_call> calls = {{"NOCHECK", ".txt", "0"}};
    for (const std::string& section : expected_managed_sections())
        calls.push_back({section, std::nullopt, std::nullopt});
    for (const auto& [key, value] : expected_nocheck()) calls.push_back({"NOCHECK", key, value});
    for (const auto& [key, value] : expected_search()) calls.push_back({"SEARCH", key, value});
    return calls;
}

inline bool is_managed(const std::string& section, ansi_charset charset = ansi_charset::single_byte) {
    for (const std::string& managed : expected_managed_sections()) {
        if (profile_fold(section, charset) == profile_fold(managed)) return true;
    }
    return false;
}

// What a run keeps of file: every byte but the headers and key lines of the managed sections.
inline std::string unmanaged_lines(const std::string& file, ansi_charset charset = ansi_charset::single_byte) {
    const profile_file parsed = parse_profile(file, charset);
    std::string kept = file.substr(0, parsed.utf16 ? 2 : 0);
    bool managed = false;
    for (const profile_line& l : parsed.lines) {
        if (l.kind == profile_kind::header) managed = is_managed(l.name, charset);
        const bool removed = managed && (l.kind == profile_kind::header || l.kind == profile_kind::key);
        if (!removed) kept.append(file, l.start, l.end - l.start);
    }
    return kept;
}

// The file a successful run leaves from start ("" for none): what it keeps, a line break when that
// does not end in one, then the managed sections, their lines ended in CRLF, or in LF when every
// line break of the kept text is a lone LF; in UTF-16LE when start is.
inline std::string expected_after_run(const std::string& start, ansi_charset charset = ansi_charset::single_byte) {
    const std::string kept = unmanaged_lines(start, charset);
    const profile_file parsed = parse_profile(kept, charset);
    bool ended = kept.empty();
    bool any_break = false;
    bool lone_lf_only = true;
    for (const profile_line& l : parsed.lines) {
        const std::string brk = kept.substr(l.content_end, l.end - l.content_end);
        any_break = any_break || !brk.empty();
        lone_lf_only = lone_lf_only && (brk.empty() || brk == "\n" || brk == std::string("\n\0", 2));
        ended = l.end > l.content_end;
    }
    const std::string newline = any_break && lone_lf_only ? "\n" : "\r\n";
    if (!parsed.utf16) return kept + (ended ? "" : newline) + expected_managed_text(newline);
    // UTF-16LE: the ASCII text widened.
    std::u16string wide;
    for (const char c : (ended ? std::string() : newline) + expected_managed_text(newline)) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return kept + utf16le_file(wide).substr(2);
}

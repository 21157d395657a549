// Test helper: reads a private-profile text as a Windows reader does, written apart from the
// writer so each can check the other. The first section of a name counts, and in it the first key
// of a name; names match without regard to ASCII case; spaces and tabs around '=' and the name
// are not part of it. Lines end in CRLF, LF or CR. A UTF-8 byte-order mark is not text.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// One line of the text: [start, content_end) is its text, [content_end, end) its line break.
struct profile_line {
    std::size_t start;
    std::size_t content_end;
    std::size_t end;
};

// Offset of the first line: past a UTF-8 byte-order mark.
inline std::size_t profile_body(const std::string& text) {
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

inline std::vector<profile_line> profile_lines(const std::string& text) {
    std::vector<profile_line> lines;
    std::size_t at = profile_body(text);
    while (at < text.size()) {
        std::size_t stop = at;
        while (stop < text.size() && text[stop] != '\r' && text[stop] != '\n') ++stop;
        std::size_t next = stop;
        if (next < text.size()) next += text.compare(next, 2, "\r\n") == 0 ? 2 : 1;
        lines.push_back({at, stop, next});
        at = next;
    }
    return lines;
}

inline std::string profile_trim(const std::string& s) {
    std::size_t from = 0;
    std::size_t to = s.size();
    while (from < to && (s[from] == ' ' || s[from] == '\t')) ++from;
    while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
    return s.substr(from, to - from);
}

inline std::string profile_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// A header line gives its section name (from '[' to ']' or the line's end), trimmed.
inline bool profile_header(const std::string& content, std::string& name) {
    const std::string trimmed = profile_trim(content);
    if (trimmed.empty() || trimmed[0] != '[') return false;
    const std::size_t close = trimmed.find(']');
    name = profile_trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// A key line gives its trimmed key and value.
inline bool profile_key(const std::string& content, std::string& key, std::string& value) {
    const std::size_t equals = content.find('=');
    if (equals == std::string::npos) return false;
    key = profile_trim(content.substr(0, equals));
    value = profile_trim(content.substr(equals + 1));
    return true;
}

// What a reader sees: for each section name in lower case, the keys (lower case) and values.
using profile_view = std::map<std::string, std::map<std::string, std::string>>;

inline profile_view read_profile(const std::string& text) {
    profile_view view;
    bool in_section = false;
    bool counting = false;  // in the first section of its name
    std::string current;
    for (const profile_line& l : profile_lines(text)) {
        const std::string content = text.substr(l.start, l.content_end - l.start);
        std::string name;
        std::string value;
        if (profile_header(content, name)) {
            current = profile_lower(name);
            counting = view.count(current) == 0;
            if (counting) view[current];
            in_section = true;
        } else if (in_section && counting && profile_key(content, name, value)) {
            view[current].emplace(profile_lower(name), value);  // the first key of a name counts
        }
    }
    return view;
}

// The value a reader gets for section and key; false when there is none.
inline bool profile_lookup(const profile_view& view, const std::string& section, const std::string& key,
                           std::string& value) {
    const auto s = view.find(profile_lower(section));
    if (s == view.end()) return false;
    const auto k = s->second.find(profile_lower(key));
    if (k == s->second.end()) return false;
    value = k->second;
    return true;
}

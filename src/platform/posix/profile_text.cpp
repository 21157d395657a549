// Line-preserving edits of a private-profile text. File content is bytes: lengths, never C strings.
#include "platform/posix/profile_text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/posix/native_path.h"

namespace {

using size_type = std::string::size_type;

enum class line_kind { other, header, key };

// One line: content [start, content_end), terminator [content_end, end).
struct line {
    size_type start;
    size_type content_end;
    size_type end;
    line_kind kind;
    size_type name_start;  // the section or key name, trimmed
    size_type name_end;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void trim(const std::string& text, size_type& from, size_type& to) {
    while (from < to && is_blank(text[from])) ++from;
    while (to > from && is_blank(text[to - 1])) --to;
}

// The first c in [from, to), or to. Bounded by the line, so a long file stays linear.
size_type find_in_line(const std::string& text, size_type from, size_type to, char c) {
    const auto begin = text.begin();
    return static_cast<size_type>(std::find(begin + from, begin + to, c) - begin);
}

line classify(const std::string& text, size_type start, size_type content_end, size_type end) {
    line result{start, content_end, end, line_kind::other, start, start};
    size_type first = start;
    while (first < content_end && is_blank(text[first])) ++first;
    if (first < content_end && text[first] == '[') {
        const size_type close = find_in_line(text, first + 1, content_end, ']');
        result.kind = line_kind::header;
        result.name_start = first + 1;
        result.name_end = close;
    } else {
        const size_type equals = find_in_line(text, start, content_end, '=');
        if (equals == content_end) return result;
        result.kind = line_kind::key;
        result.name_start = start;
        result.name_end = equals;
    }
    trim(text, result.name_start, result.name_end);
    return result;
}

std::vector<line> split_lines(const std::string& text, size_type from) {
    std::vector<line> lines;
    while (from < text.size()) {
        const size_type brk = text.find_first_of("\r\n", from);
        if (brk == std::string::npos) {
            lines.push_back(classify(text, from, text.size(), text.size()));
            break;
        }
        const bool crlf = text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n';
        const size_type end = brk + (crlf ? 2 : 1);
        lines.push_back(classify(text, from, brk, end));
        from = end;
    }
    return lines;
}

// The text's first line break; CRLF when it has none.
std::string line_break(const std::string& text, size_type from) {
    const size_type brk = text.find_first_of("\r\n", from);
    if (brk == std::string::npos) return "\r\n";
    if (text[brk] == '\n') return "\n";
    return brk + 1 < text.size() && text[brk + 1] == '\n' ? "\r\n" : "\r";
}

bool name_is(const std::string& text, const line& l, line_kind kind, const char* name) {
    if (l.kind != kind) return false;
    const size_type length = l.name_end - l.name_start;
    if (length != std::char_traits<char>::length(name)) return false;
    const std::string found = text.substr(l.name_start, length);
    // A NUL inside the name makes it longer than any name the call can pass.
    return found.find('\0') == std::string::npos && equal_ignoring_case(found.c_str(), name);
}

// Index of the next header at or after i, or lines.size().
std::size_t next_header(const std::vector<line>& lines, std::size_t i) {
    while (i < lines.size() && lines[i].kind != line_kind::header) ++i;
    return i;
}

void remove_sections(const std::string& before, size_type body, const std::vector<line>& lines,
                     const char* section, std::string& after) {
    after.assign(before, 0, body);
    bool removing = false;
    for (const line& l : lines) {
        if (l.kind == line_kind::header) removing = name_is(before, l, line_kind::header, section);
        if (!removing) after.append(before, l.start, l.end - l.start);
    }
}

}  // namespace

bool apply_profile_call(const std::string& before, const char* section, const char* key,
                        const char* value, std::string& after) {
    if (section == nullptr) return false;
    if (before.size() >= 2 && ((before[0] == '\xFF' && before[1] == '\xFE') ||
                               (before[0] == '\xFE' && before[1] == '\xFF'))) {
        return false;
    }
    // A UTF-8 byte-order mark belongs to no line, so no edit can remove it.
    const size_type body = before.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const std::vector<line> lines = split_lines(before, body);
    if (key == nullptr) {
        remove_sections(before, body, lines, section, after);
        return true;
    }

    std::size_t header = 0;
    while (header < lines.size() && !name_is(before, lines[header], line_kind::header, section)) {
        ++header;
    }
    const std::string eol = line_break(before, body);
    const std::string entry = std::string(key) + "=" + (value != nullptr ? value : "");
    const bool unterminated = !lines.empty() && lines.back().content_end == lines.back().end;

    if (header == lines.size()) {
        after = before;
        if (value == nullptr) return true;
        if (unterminated) after += eol;
        after += "[" + std::string(section) + "]" + eol + entry + eol;
        return true;
    }

    const std::size_t stop = next_header(lines, header + 1);
    std::size_t last_key = header;
    for (std::size_t i = header + 1; i < stop; ++i) {
        const line& l = lines[i];
        if (name_is(before, l, line_kind::key, key)) {
            after.assign(before, 0, l.start);
            if (value != nullptr) {
                after += entry;
                after.append(before, l.content_end, std::string::npos);
            } else {
                after.append(before, l.end, std::string::npos);
            }
            return true;
        }
        if (l.kind == line_kind::key) last_key = i;
    }

    after = before;
    if (value == nullptr) return true;
    const line& anchor = lines[last_key];
    const bool needs_break = anchor.content_end == anchor.end;  // only the file's last line
    after.insert(anchor.end, (needs_break ? eol : std::string()) + entry + eol);
    return true;
}

// Line-preserving edits of a private-profile text. File content is bytes: lengths, never C strings.
// One pass over the lines, none of them stored: time and memory stay linear in the file's size.
#include "platform/posix/profile_text.h"

#include <cstddef>
#include <cstring>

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

// Walks the lines of a text. The next LF is remembered, so a file of CR-only breaks stays linear.
struct line_reader {
    const std::string& text;
    size_type next_lf;  // npos until the first line is read
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void trim(const std::string& text, size_type& from, size_type& to) {
    while (from < to && is_blank(text[from])) ++from;
    while (to > from && is_blank(text[to - 1])) --to;
}

// The first c in [from, to), or to.
size_type find_byte(const std::string& text, size_type from, size_type to, char c) {
    const void* found = from < to ? std::memchr(text.data() + from, c, to - from) : nullptr;
    return found != nullptr ? static_cast<size_type>(static_cast<const char*>(found) - text.data())
                            : to;
}

line classify(const std::string& text, size_type start, size_type content_end, size_type end) {
    line result{start, content_end, end, line_kind::other, start, start};
    size_type first = start;
    while (first < content_end && is_blank(text[first])) ++first;
    if (first < content_end && text[first] == '[') {
        result.kind = line_kind::header;
        result.name_start = first + 1;
        result.name_end = find_byte(text, first + 1, content_end, ']');
    } else {
        const size_type equals = find_byte(text, start, content_end, '=');
        if (equals == content_end) return result;
        result.kind = line_kind::key;
        result.name_start = start;
        result.name_end = equals;
    }
    trim(text, result.name_start, result.name_end);
    return result;
}

// The line that starts at from, which is before the end of the text.
line line_at(line_reader& reader, size_type from) {
    const std::string& text = reader.text;
    if (reader.next_lf == std::string::npos || reader.next_lf < from) {
        reader.next_lf = find_byte(text, from, text.size(), '\n');
    }
    const size_type brk = find_byte(text, from, reader.next_lf, '\r');
    if (brk == text.size()) return classify(text, from, brk, brk);
    const bool crlf = text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n';
    return classify(text, from, brk, brk + (crlf ? 2 : 1));
}

line_reader reader_of(const std::string& text) { return line_reader{text, std::string::npos}; }

// The first header line that starts at or after the line start from; its start is the text's size
// when there is none. Jumps from '[' to '[', so lines of other kinds cost no more than a byte search.
line next_header(line_reader& reader, size_type from) {
    const std::string& text = reader.text;
    for (size_type at = from; at < text.size();) {
        const size_type open = find_byte(text, at, text.size(), '[');
        if (open == text.size()) break;
        size_type start = open;
        while (start > from && is_blank(text[start - 1])) --start;
        if (start == from || text[start - 1] == '\n' || text[start - 1] == '\r') {
            return line_at(reader, start);
        }
        at = open + 1;
    }
    return line{text.size(), text.size(), text.size(), line_kind::other, 0, 0};
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_is(const std::string& text, const line& l, line_kind kind, const char* name) {
    if (l.kind != kind) return false;
    const size_type length = l.name_end - l.name_start;
    if (length != std::strlen(name)) return false;
    // A NUL inside the name makes it longer than any name the call can pass.
    for (size_type i = 0; i < length; ++i) {
        const char c = text[l.name_start + i];
        if (c == '\0' || lower(c) != lower(name[i])) return false;
    }
    return true;
}

void remove_sections(const std::string& before, size_type body, const char* section,
                     std::string& after) {
    after.clear();
    after.reserve(before.size());
    line_reader reader = reader_of(before);
    // Kept lines are copied in runs, from kept_from to the first removed header.
    size_type kept_from = 0;
    bool removing = false;
    for (line h = next_header(reader, body); h.start < before.size(); h = next_header(reader, h.end)) {
        const bool removed = name_is(before, h, line_kind::header, section);
        if (removed && !removing) after.append(before, kept_from, h.start - kept_from);
        if (!removed && removing) kept_from = h.start;
        removing = removed;
    }
    if (!removing) after.append(before, kept_from, std::string::npos);
}

// after = before with [from, to) replaced by insert.
void splice(const std::string& before, size_type from, size_type to, const std::string& insert,
            std::string& after) {
    after.clear();
    after.reserve(before.size() - (to - from) + insert.size());
    after.append(before, 0, from);
    after += insert;
    after.append(before, to, std::string::npos);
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
    if (key == nullptr) {
        remove_sections(before, body, section, after);
        return true;
    }

    line_reader reader = reader_of(before);
    // The text's first line break is the one new lines use; CRLF when it has none.
    std::string eol = "\r\n";
    if (body < before.size()) {
        const line first = line_at(reader, body);
        if (first.end != first.content_end) {
            eol.assign(before, first.content_end, first.end - first.content_end);
        }
    }
    const std::string entry = std::string(key) + "=" + (value != nullptr ? value : "");

    // The first section of that name, and in it the key or the last key line.
    line anchor = next_header(reader, body);
    while (anchor.start < before.size() && !name_is(before, anchor, line_kind::header, section)) {
        anchor = next_header(reader, anchor.end);
    }
    if (anchor.start == before.size()) {
        if (value == nullptr) {
            after = before;
            return true;
        }
        const char last = before.size() > body ? before.back() : '\n';
        const bool unterminated = last != '\n' && last != '\r';
        splice(before, before.size(), before.size(),
               (unterminated ? eol : std::string()) + "[" + section + "]" + eol + entry + eol, after);
        return true;
    }
    size_type at = anchor.end;
    while (at < before.size()) {
        const line l = line_at(reader, at);
        if (l.kind == line_kind::header) break;
        if (name_is(before, l, line_kind::key, key)) {
            if (value != nullptr) {
                splice(before, l.start, l.content_end, entry, after);
            } else {
                splice(before, l.start, l.end, std::string(), after);
            }
            return true;
        }
        if (l.kind == line_kind::key) anchor = l;
        at = l.end;
    }
    if (value == nullptr) {
        after = before;
        return true;
    }
    const bool needs_break = anchor.content_end == anchor.end;  // only the file's last line
    // A lone CR ahead of a line of only LF would read as one CRLF with it: the entry then ends
    // like the line it follows.
    const bool joins = eol == "\r" && anchor.end < before.size() && before[anchor.end] == '\n';
    const std::string entry_break =
        joins ? before.substr(anchor.content_end, anchor.end - anchor.content_end) : eol;
    splice(before, anchor.end, anchor.end, (needs_break ? eol : std::string()) + entry + entry_break,
           after);
    return true;
}

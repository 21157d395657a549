// Line-preserving edits of a private-profile text, read the way Windows reads it. File content is
// bytes, or 16-bit units after a UTF-16LE mark: lengths, never C strings. One pass over the text,
// no line stored: time and memory stay linear in the file's size.
#include "platform/posix/profile/profile_text.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/posix/ansi_text.h"
#include "platform/services.h"

namespace {

using size_type = std::size_t;

// The units of a text; lead holds the ANSI code page's lead bytes, or is null when none can occur.
template <typename Unit>
struct text_units {
    const Unit* data;
    size_type size;
    const bool* lead;
};

enum class line_kind { blank, comment, header, key };

// One line: content [start, content_end), terminator [content_end, end). The name of a header or a
// key is [name_start, name_end): trimmed, then cut at a NUL.
struct line {
    size_type start;
    size_type content_end;
    size_type end;
    line_kind kind;
    size_type name_start;
    size_type name_end;
};

// Around names and values: Windows' blanks, and the form feed and 0x1A Wine adds.
template <typename Unit>
bool is_blank(Unit c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1A;
}

// A unit that opens a double-byte character when the next unit can end one.
bool is_lead(const text_units<char>& text, char c) {
    return text.lead != nullptr && text.lead[static_cast<unsigned char>(c)];
}
bool is_lead(const text_units<char16_t>&, char16_t) { return false; }

// A byte that can end a double-byte character of code page 932.
bool is_trail(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x40 && u <= 0x7E) || (u >= 0x80 && u <= 0xFC);
}
bool is_trail(char16_t) { return false; }

// The first c in [from, to), or to.
size_type find_unit(const text_units<char>& text, size_type from, size_type to, char c) {
    const void* found = from < to ? std::memchr(text.data + from, c, to - from) : nullptr;
    return found != nullptr ? static_cast<size_type>(static_cast<const char*>(found) - text.data) : to;
}
size_type find_unit(const text_units<char16_t>& text, size_type from, size_type to, char16_t c) {
    return static_cast<size_type>(std::find(text.data + from, text.data + to, c) - text.data);
}

// The last ']' in [from, to) that is a character of its own, not the second byte of one; or to.
template <typename Unit>
size_type last_close(const text_units<Unit>& text, size_type from, size_type to) {
    size_type found = to;
    for (size_type at = from; at < to; ++at) {
        const Unit c = text.data[at];
        if (c == ']') {
            found = at;
        } else if (is_lead(text, c) && at + 1 < to && is_trail(text.data[at + 1])) {
            ++at;
        }
    }
    return found;
}

template <typename Unit>
line classify(const text_units<Unit>& text, size_type start, size_type content_end, size_type end) {
    line result{start, content_end, end, line_kind::key, start, content_end};
    const Unit* units = text.data;
    size_type first = start;
    while (first < content_end && is_blank(units[first])) ++first;
    if (first == content_end) {
        result.kind = line_kind::blank;
        return result;
    }
    if (units[first] == ';') {
        result.kind = line_kind::comment;
        return result;
    }
    // A '[' without a ']' after it opens no section: the line is a key of the section before.
    const size_type close = units[first] == '[' ? last_close(text, first + 1, content_end) : content_end;
    if (close != content_end) {
        result.kind = line_kind::header;
        result.name_start = first + 1;
        result.name_end = close;
    } else {
        result.name_start = first;
        result.name_end = find_unit(text, first, content_end, Unit('='));
    }
    while (result.name_start < result.name_end && is_blank(units[result.name_start])) ++result.name_start;
    while (result.name_end > result.name_start && is_blank(units[result.name_end - 1])) --result.name_end;
    result.name_end = find_unit(text, result.name_start, result.name_end, Unit('\0'));
    return result;
}

// Walks the lines of a text. The next LF is remembered, so a text of CR-only breaks stays linear.
template <typename Unit>
struct line_reader {
    const text_units<Unit>& text;
    size_type next_lf = static_cast<size_type>(-1);  // none looked for yet
};

// The line that starts at from, which is before the end of the text.
template <typename Unit>
line line_at(line_reader<Unit>& reader, size_type from) {
    const text_units<Unit>& text = reader.text;
    if (reader.next_lf == static_cast<size_type>(-1) || reader.next_lf < from) {
        reader.next_lf = find_unit(text, from, text.size, Unit('\n'));
    }
    const size_type brk = find_unit(text, from, reader.next_lf, Unit('\r'));
    if (brk == text.size) return classify(text, from, brk, brk);
    const bool crlf = text.data[brk] == '\r' && brk + 1 < text.size && text.data[brk + 1] == '\n';
    return classify(text, from, brk, brk + (crlf ? 2 : 1));
}

template <typename Unit>
Unit lower(Unit c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Unit>(c - 'A' + 'a') : c;
}

// True when the line is of kind and its name is name without regard to case. The two bytes of a
// double-byte character must match exactly: the second may look like an ASCII letter.
template <typename Unit>
bool name_is(const text_units<Unit>& text, const line& l, line_kind kind, const std::basic_string<Unit>& name) {
    if (l.kind != kind || l.name_end - l.name_start != name.size()) return false;
    const Unit* units = text.data + l.name_start;
    for (size_type i = 0; i < name.size(); ++i) {
        if (is_lead(text, units[i]) && i + 1 < name.size() && is_trail(units[i + 1])) {
            if (units[i] != name[i] || units[i + 1] != name[i + 1]) return false;
            ++i;
        } else if (lower(units[i]) != lower(name[i])) {
            return false;
        }
    }
    return true;
}

// A call's strings in the text's units: names without their leading and trailing spaces.
template <typename Unit>
struct call_strings {
    std::basic_string<Unit> section;
    std::basic_string<Unit> key;
    std::basic_string<Unit> value;
    bool has_key;
    bool has_value;
};

template <typename Unit>
void append_units(const text_units<Unit>& text, size_type from, size_type to, std::basic_string<Unit>& out) {
    out.append(text.data + from, to - from);
}

// False when a line whose '[' is at open cannot be a header named name: the name a header there
// has starts at its first unit that is not a blank, and must start as name does (name_is).
template <typename Unit>
bool may_be_named(const text_units<Unit>& text, size_type open, const std::basic_string<Unit>& name) {
    if (name.empty()) return true;
    size_type first = open + 1;
    while (first < text.size && is_blank(text.data[first])) ++first;
    return first < text.size && lower(text.data[first]) == lower(name[0]);
}

// The first header line that starts at or after the line start from and may be named name; its
// start is the text's size when there is none. Jumps from '[' to '[', so the lines between cost no
// more than a unit search, and a line whose name cannot be name is passed over unread. A '['
// after only blanks on its line cannot be the second byte of a character.
template <typename Unit>
line next_header(line_reader<Unit>& reader, size_type from, const std::basic_string<Unit>& name) {
    const text_units<Unit>& text = reader.text;
    for (size_type at = from; at < text.size;) {
        const size_type open = find_unit(text, at, text.size, Unit('['));
        if (open == text.size) break;
        size_type start = open;
        while (start > at && is_blank(text.data[start - 1])) --start;
        const bool line_start =
            start == from || (start > 0 && (text.data[start - 1] == '\n' || text.data[start - 1] == '\r'));
        if (line_start && may_be_named(text, open, name)) {
            const line l = line_at(reader, start);
            if (l.kind == line_kind::header) return l;
            at = l.end;
        } else {
            at = open + 1;
        }
    }
    return line{text.size, text.size, text.size, line_kind::blank, 0, 0};
}

// Every section of that name goes: its header and its key lines. Comments and blank lines stay.
template <typename Unit>
void remove_sections(const text_units<Unit>& text, const std::basic_string<Unit>& section,
                     std::basic_string<Unit>& out) {
    line_reader<Unit> reader{text};
    // Kept lines are copied in runs, from kept_from to the next removed line.
    size_type kept_from = 0;
    for (line h = next_header(reader, 0, section); h.start < text.size;) {
        if (!name_is(text, h, line_kind::header, section)) {
            h = next_header(reader, h.end, section);
            continue;
        }
        append_units(text, kept_from, h.start, out);
        kept_from = h.end;
        size_type at = h.end;
        h.start = text.size;
        while (at < text.size) {
            const line l = line_at(reader, at);
            if (l.kind == line_kind::header) {
                h = l;
                break;
            }
            if (l.kind == line_kind::key) {
                append_units(text, kept_from, l.start, out);
                kept_from = l.end;
            }
            at = l.end;
        }
    }
    append_units(text, kept_from, text.size, out);
}

// out = text with [from, to) replaced by insert.
template <typename Unit>
void splice(const text_units<Unit>& text, size_type from, size_type to, const std::basic_string<Unit>& insert,
            std::basic_string<Unit>& out) {
    out.reserve(text.size - (to - from) + insert.size());
    append_units(text, 0, from, out);
    out += insert;
    append_units(text, to, text.size, out);
}

template <typename Unit>
std::basic_string<Unit> units_of(const char* ascii) {
    return std::basic_string<Unit>(ascii, ascii + std::strlen(ascii));
}

// The edit itself. marked: the file holds a mark before text, which counts as text of its first line.
template <typename Unit>
void edit(const text_units<Unit>& text, bool marked, const call_strings<Unit>& call, std::basic_string<Unit>& out) {
    out.clear();
    if (!call.has_key) {
        remove_sections(text, call.section, out);
        return;
    }
    line_reader<Unit> reader{text};
    // New lines end in CRLF, as Windows writes them, except in a text whose every line break is
    // a lone LF (made on Unix). Every CR is a line break.
    const bool unix_text = find_unit(text, 0, text.size, Unit('\n')) != text.size &&
                           find_unit(text, 0, text.size, Unit('\r')) == text.size;
    const std::basic_string<Unit> eol = units_of<Unit>(unix_text ? "\n" : "\r\n");
    std::basic_string<Unit> entry = call.key + Unit('=') + call.value;

    // The first section of that name, and in it the key or the last key line.
    line anchor = next_header(reader, 0, call.section);
    while (anchor.start < text.size && !name_is(text, anchor, line_kind::header, call.section)) {
        anchor = next_header(reader, anchor.end, call.section);
    }
    if (anchor.start == text.size) {
        if (!call.has_value) {
            append_units(text, 0, text.size, out);
            return;
        }
        const bool ended =
            text.size > 0 ? text.data[text.size - 1] == '\n' || text.data[text.size - 1] == '\r' : !marked;
        splice(text, text.size, text.size,
               (ended ? std::basic_string<Unit>() : eol) + Unit('[') + call.section + Unit(']') + eol + entry + eol,
               out);
        return;
    }
    for (size_type at = anchor.end; at < text.size;) {
        const line l = line_at(reader, at);
        if (l.kind == line_kind::header) break;
        if (name_is(text, l, line_kind::key, call.key)) {
            if (!call.has_value) {
                splice(text, l.start, l.end, std::basic_string<Unit>(), out);
                return;
            }
            // The key as the file spells it; a last line without a break gains one.
            std::basic_string<Unit> replaced(text.data + l.name_start, l.name_end - l.name_start);
            replaced += Unit('=');
            replaced += call.value;
            if (l.content_end == l.end) replaced += eol;
            splice(text, l.start, l.content_end, replaced, out);
            return;
        }
        if (l.kind == line_kind::key) anchor = l;
        at = l.end;
    }
    if (!call.has_value) {
        append_units(text, 0, text.size, out);
        return;
    }
    const bool needs_break = anchor.content_end == anchor.end;  // only the text's last line
    if (needs_break) entry.insert(0, eol);
    entry += eol;
    splice(text, anchor.end, anchor.end, entry, out);
}

// A name given to a call without its leading and trailing spaces (0x20 only).
std::string without_spaces(const char* name) {
    const char* from = name;
    const char* to = name + std::strlen(name);
    while (from < to && *from == ' ') ++from;
    while (to > from && to[-1] == ' ') --to;
    return std::string(from, to);
}

bool edit_utf16(const std::string& before, const call_strings<char>& ansi, std::string& after) {
    // A byte left over is half a unit: nothing safe can be written after it.
    if (before.size() % 2 != 0) return false;
    call_strings<char16_t> call{{}, {}, {}, ansi.has_key, ansi.has_value};
    if (!ansi_to_utf16(ansi.section, call.section) || !ansi_to_utf16(ansi.key, call.key) ||
        !ansi_to_utf16(ansi.value, call.value)) {
        return false;
    }
    std::u16string units((before.size() - 2) / 2, u'\0');
    for (size_type i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(before[2 + 2 * i]) |
                                         static_cast<unsigned char>(before[3 + 2 * i]) << 8);
    }
    std::u16string edited;
    edit(text_units<char16_t>{units.data(), units.size(), nullptr}, true, call, edited);
    after.assign(before, 0, 2);
    after.reserve(2 + 2 * edited.size());
    for (const char16_t unit : edited) {
        after += static_cast<char>(unit & 0xFF);
        after += static_cast<char>(unit >> 8);
    }
    return true;
}

}  // namespace

bool apply_profile_call(const std::string& before, const char* section, const char* key, const char* value,
                        std::string& after) {
    if (section == nullptr) return false;
    call_strings<char> call{without_spaces(section), key != nullptr ? without_spaces(key) : std::string(),
                            value != nullptr ? value : "", key != nullptr, value != nullptr};
    if (before.size() >= 2 && before[0] == '\xFF' && before[1] == '\xFE') return edit_utf16(before, call, after);

    bool lead[256];
    bool any_lead = false;
    for (int byte = 0; byte < 256; ++byte) {
        lead[byte] = IsDBCSLeadByte(static_cast<BYTE>(byte)) != 0;
        any_lead = any_lead || lead[byte];
    }
    edit(text_units<char>{before.data(), before.size(), any_lead ? lead : nullptr}, false, call, after);
    return true;
}

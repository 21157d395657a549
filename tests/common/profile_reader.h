// Test helper: reads a private-profile file the way Windows reads it (and, where Windows is not
// known, the way Wine does), written apart from the writer so each can check the other.
// - Lines end in CRLF, LF or CR. A file that starts FF FE is UTF-16LE; no other mark means anything.
// - Blanks around names and values: space, tab, vertical tab, form feed, 0x1A. A NUL ends a name.
// - ';' first: a comment. '[' first and a ']' after it: a header, its name up to the last ']'.
//   Any other line that is not blank is a key, with a value when it holds '='.
// - In Shift_JIS (cp932) a lead byte and a valid second byte are one character.
// - Names match without regard to ASCII case; the first section of a name counts, and in it the
//   first key of a name.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// How the bytes of an ANSI file are read: the ANSI code page's kind.
enum class ansi_charset { single_byte, cp932 };

enum class profile_kind { blank, comment, header, key };

// One line. Offsets are bytes of the file: its text [start, content_end), its break [content_end, end).
struct profile_line {
    std::size_t start = 0;
    std::size_t content_end = 0;
    std::size_t end = 0;
    profile_kind kind = profile_kind::blank;
    bool in_section = false;  // false before the first header
    // A header's or key's name: its bytes in the file [name_start, name_end), and as text (UTF-8
    // for a UTF-16LE file, the bytes otherwise).
    std::size_t name_start = 0;
    std::size_t name_end = 0;
    std::string name;
    bool has_value = false;  // a key line with '='
    std::string value;       // its value, trimmed, up to a NUL
};

struct profile_file {
    bool utf16 = false;  // read as UTF-16LE after its two-byte mark
    bool whole = true;   // false for a UTF-16LE file of an odd number of bytes
    std::vector<profile_line> lines;
};

namespace profile_reader_detail {

// A character of a line: its code (a double-byte character of cp932 above 0xFFFF, so it is never
// one of the bytes that mean something) and where its units start in the file.
struct character {
    unsigned code;
    std::size_t at;
};

inline bool blank(unsigned c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1A; }

inline bool cp932_lead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
inline bool cp932_trail(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

inline void append_utf8(unsigned c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The text of characters [from, to): bytes for ANSI, UTF-8 for UTF-16 (a lone surrogate encoded
// as if it were a character).
inline std::string text_of(const std::string& file, bool utf16, const std::vector<character>& chars, std::size_t from,
                           std::size_t to, std::size_t end_byte) {
    std::string out;
    if (from >= to) return out;
    if (!utf16) {
        const std::size_t last = to < chars.size() ? chars[to].at : end_byte;
        return file.substr(chars[from].at, last - chars[from].at);
    }
    for (std::size_t i = from; i < to; ++i) append_utf8(chars[i].code, out);
    return out;
}

// [from, to) without blanks at either end, then cut at the first NUL.
inline void trim_and_cut(const std::vector<character>& chars, std::size_t& from, std::size_t& to) {
    while (from < to && blank(chars[from].code)) ++from;
    while (to > from && blank(chars[to - 1].code)) --to;
    for (std::size_t i = from; i < to; ++i) {
        if (chars[i].code == 0) {
            to = i;
            break;
        }
    }
}

}  // namespace profile_reader_detail

inline profile_file parse_profile(const std::string& file, ansi_charset charset = ansi_charset::single_byte) {
    namespace d = profile_reader_detail;
    profile_file result;
    result.utf16 = file.size() >= 2 && file[0] == '\xFF' && file[1] == '\xFE';
    result.whole = !result.utf16 || file.size() % 2 == 0;
    const std::size_t unit = result.utf16 ? 2 : 1;
    const std::size_t first = result.utf16 ? 2 : 0;
    const std::size_t stop = file.size() - (file.size() - first) % unit;
    auto unit_at = [&](std::size_t at) -> unsigned {
        const auto low = static_cast<unsigned char>(file[at]);
        return result.utf16 ? low | static_cast<unsigned>(static_cast<unsigned char>(file[at + 1])) << 8 : low;
    };

    bool in_section = false;
    for (std::size_t at = first; at < stop;) {
        profile_line l;
        l.start = at;
        std::size_t brk = at;
        while (brk < stop && unit_at(brk) != '\r' && unit_at(brk) != '\n') brk += unit;
        l.content_end = brk;
        l.end = brk;
        if (brk < stop) {
            l.end = brk + unit;
            if (unit_at(brk) == '\r' && l.end < stop && unit_at(l.end) == '\n') l.end += unit;
        }
        at = l.end;

        std::vector<d::character> chars;
        for (std::size_t i = l.start; i < l.content_end; i += unit) {
            const unsigned u = unit_at(i);
            if (charset == ansi_charset::cp932 && !result.utf16 && d::cp932_lead(u) && i + 1 < l.content_end &&
                d::cp932_trail(unit_at(i + 1))) {
                chars.push_back({0x10000 | u << 8 | unit_at(i + 1), i});
                ++i;
            } else if (result.utf16 && u >= 0xD800 && u < 0xDC00 && i + 2 < l.content_end && unit_at(i + 2) >= 0xDC00 &&
                       unit_at(i + 2) < 0xE000) {
                chars.push_back({0x10000 + ((u - 0xD800) << 10) + (unit_at(i + 2) - 0xDC00), i});
                i += 2;
            } else {
                chars.push_back({u, i});
            }
        }
        auto byte_of = [&](std::size_t index) { return index < chars.size() ? chars[index].at : l.content_end; };

        std::size_t lead = 0;
        while (lead < chars.size() && d::blank(chars[lead].code)) ++lead;
        std::size_t close = chars.size();
        if (lead < chars.size() && chars[lead].code == '[') {
            for (std::size_t i = lead + 1; i < chars.size(); ++i) {
                if (chars[i].code == ']') close = i;
            }
        }
        std::size_t name_from = lead;
        std::size_t name_to = chars.size();
        if (lead == chars.size()) {
            l.kind = profile_kind::blank;
        } else if (chars[lead].code == ';') {
            l.kind = profile_kind::comment;
        } else if (close != chars.size()) {
            l.kind = profile_kind::header;
            in_section = true;
            name_from = lead + 1;
            name_to = close;
        } else {
            l.kind = profile_kind::key;
            for (std::size_t i = lead; i < chars.size(); ++i) {
                if (chars[i].code == '=') {
                    l.has_value = true;
                    name_to = i;
                    std::size_t value_from = i + 1;
                    std::size_t value_to = chars.size();
                    d::trim_and_cut(chars, value_from, value_to);
                    l.value = d::text_of(file, result.utf16, chars, value_from, value_to, byte_of(value_to));
                    break;
                }
            }
        }
        l.in_section = in_section;
        if (l.kind == profile_kind::header || l.kind == profile_kind::key) {
            d::trim_and_cut(chars, name_from, name_to);
            l.name_start = byte_of(name_from);
            l.name_end = name_from < name_to ? byte_of(name_to) : l.name_start;
            l.name = d::text_of(file, result.utf16, chars, name_from, name_to, l.name_end);
        }
        result.lines.push_back(l);
    }
    return result;
}

// name folded for comparison: ASCII letters in lower case, except the second byte of a
// double-byte character.
inline std::string profile_fold(std::string name, ansi_charset charset = ansi_charset::single_byte) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (charset == ansi_charset::cp932 && profile_reader_detail::cp932_lead(b) && i + 1 < name.size() &&
            profile_reader_detail::cp932_trail(static_cast<unsigned char>(name[i + 1]))) {
            ++i;
        } else if (b >= 'A' && b <= 'Z') {
            name[i] = static_cast<char>(b - 'A' + 'a');
        }
    }
    return name;
}

// What a reader of values sees: for each section name (folded), its keys (folded) with '=' and
// their values. A line without '=' is no key for a reader.
using profile_view = std::map<std::string, std::map<std::string, std::string>>;

inline profile_view read_profile(const std::string& file, ansi_charset charset = ansi_charset::single_byte) {
    profile_view view;
    bool counting = false;  // in the first section of its name
    std::string current;
    for (const profile_line& l : parse_profile(file, charset).lines) {
        if (l.kind == profile_kind::header) {
            current = profile_fold(l.name, charset);
            counting = view.count(current) == 0;
            if (counting) view[current];
        } else if (l.kind == profile_kind::key && l.in_section && counting && l.has_value) {
            view[current].emplace(profile_fold(l.name, charset), l.value);  // the first key of a name counts
        }
    }
    return view;
}

// A file of UTF-16LE text: the mark FF FE, then each unit low byte first.
inline std::string utf16le_file(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// libFuzzer target over the private-profile text edit. An input is one call and a starting file:
//   "S" section "\n" key "\n" value "\n" file     sets key to value in section
//   "R" section "\n" file                         removes every section of that name
// After the call, a reader written apart from the writer must see exactly the call's effect, and
// every line the call does not change must be kept byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/profile_text.h"
#include "profile_reader.h"

namespace {

const char STALE[] = "[stale]\r\nbuffer=of an earlier call\r\n";

// The call under test, shown when an invariant breaks.
struct call_shown {
    const std::string* before;
    const std::string* after;
};
call_shown shown{nullptr, nullptr};

void print_escaped(const char* label, const std::string* text) {
    if (text == nullptr) return;
    std::fprintf(stderr, "%s: \"", label);
    for (const char c : *text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
            std::fputc(byte, stderr);
        } else {
            std::fprintf(stderr, "\\x%02X", byte);
        }
    }
    std::fprintf(stderr, "\"\n");
}

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    print_escaped("before", shown.before);
    print_escaped("after", shown.after);
    std::abort();
}

// The next field of the input, up to a line feed or the end.
std::string take_field(const std::string& input, std::size_t& at) {
    const std::size_t stop = input.find('\n', at);
    const std::size_t end = stop == std::string::npos ? input.size() : stop;
    std::string field = input.substr(at, end - at);
    at = stop == std::string::npos ? input.size() : stop + 1;
    return field;
}

// A name the call can pass and a reader can find again: one line, no NUL, nothing a reader trims.
bool usable_name(const std::string& name, const char* forbidden) {
    return name.find_first_of(std::string("\r\n\0", 3) + forbidden) == std::string::npos &&
           profile_trim(name) == name;
}

std::vector<std::string> raw_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const profile_line& l : profile_lines(text)) lines.push_back(text.substr(l.start, l.end - l.start));
    return lines;
}

// The breaks new lines may end with: the one the text uses, one of those it mixes, CRLF in a text
// without any.
std::set<std::string> allowed_breaks(const std::string& text) {
    std::set<std::string> breaks;
    for (const profile_line& l : profile_lines(text)) {
        if (l.end > l.content_end) breaks.insert(text.substr(l.content_end, l.end - l.content_end));
    }
    if (breaks.empty()) breaks.insert("\r\n");
    return breaks;
}

bool is_key_line(const std::string& raw, const std::string& key) {
    std::string name;
    std::string value;
    const std::size_t content = raw.find_first_of("\r\n");
    return profile_key(raw.substr(0, content), name, value) && profile_lower(name) == profile_lower(key);
}

bool unterminated(const std::string& raw) { return raw.find_first_of("\r\n") == std::string::npos; }

// after differs from before only by the set's own lines: one key line replaced (its break kept),
// or the entry, with its header when the section is new, inserted where a line ended.
void check_set_bytes(const std::string& before, const std::string& after, const std::string& section,
                     const std::string& key, const std::string& value) {
    const std::size_t body = profile_body(before);
    require(profile_body(after) == body && after.compare(0, body, before, 0, body) == 0,
            "byte-order mark kept");
    if (after == before) return;  // the reader already saw the value
    const std::vector<std::string> b = raw_lines(before);
    const std::vector<std::string> a = raw_lines(after);
    std::size_t p = 0;
    while (p < b.size() && p < a.size() && a[p] == b[p]) ++p;
    std::size_t s = 0;
    while (p + s < b.size() && p + s < a.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    const std::vector<std::string> old_lines(b.begin() + static_cast<std::ptrdiff_t>(p), b.end() - static_cast<std::ptrdiff_t>(s));
    const std::vector<std::string> new_lines(a.begin() + static_cast<std::ptrdiff_t>(p), a.end() - static_cast<std::ptrdiff_t>(s));
    const std::string entry = key + "=" + value;
    const std::set<std::string> breaks = allowed_breaks(before);

    if (old_lines.size() == 1 && new_lines.size() == 1 && is_key_line(old_lines[0], key)) {
        const std::string& old = old_lines[0];
        const std::size_t content = unterminated(old) ? old.size() : old.find_first_of("\r\n");
        require(new_lines[0] == entry + old.substr(content), "replaced key line keeps its break");
        return;
    }
    std::vector<std::string> inserted = new_lines;
    if (old_lines.size() == 1) {
        require(unterminated(old_lines[0]) && p + 1 == b.size() && !inserted.empty() &&
                    inserted[0].compare(0, old_lines[0].size(), old_lines[0]) == 0 &&
                    breaks.count(inserted[0].substr(old_lines[0].size())) == 1,
                "only an unterminated last line gains a break");
        inserted.erase(inserted.begin());
    } else {
        require(old_lines.empty(), "no line lost");
    }
    bool expected = false;
    for (const std::string& eol : breaks) {
        expected = expected || inserted == std::vector<std::string>{entry + eol} ||
                   inserted == std::vector<std::string>{"[" + section + "]" + eol, entry + eol};
    }
    require(expected, "only the entry and its header inserted, with a break the text uses");
}

void check_set(const std::string& before, const std::string& section, const std::string& key,
               const std::string& value) {
    // The writer hands in the buffer of an earlier call: none of it may show through.
    std::string after = STALE;
    shown = {&before, &after};
    if (!apply_profile_call(before, section.c_str(), key.c_str(), value.c_str(), after)) {
        require(before.compare(0, 2, "\xFF\xFE") == 0 || before.compare(0, 2, "\xFE\xFF") == 0,
                "only a UTF-16 profile is refused");
        return;
    }
    profile_view expected = read_profile(before);
    expected[profile_lower(section)][profile_lower(key)] = profile_trim(value);
    require(read_profile(after) == expected, "a reader sees the set and nothing else changed");
    check_set_bytes(before, after, section, key, value);
    std::string again = STALE;
    require(apply_profile_call(after, section.c_str(), key.c_str(), value.c_str(), again) && again == after,
            "setting the same value again changes nothing");
}

void check_remove(const std::string& before, const std::string& section) {
    // The writer hands in the buffer of an earlier call: none of it may show through.
    std::string after = STALE;
    shown = {&before, &after};
    if (!apply_profile_call(before, section.c_str(), nullptr, nullptr, after)) {
        require(before.compare(0, 2, "\xFF\xFE") == 0 || before.compare(0, 2, "\xFE\xFF") == 0,
                "only a UTF-16 profile is refused");
        return;
    }
    profile_view expected = read_profile(before);
    expected.erase(profile_lower(section));
    require(read_profile(after) == expected, "a reader sees the section gone and nothing else changed");

    // Exactly the lines of every section of that name go: header to the next header.
    std::string kept = before.substr(0, profile_body(before));
    bool removing = false;
    for (const profile_line& l : profile_lines(before)) {
        const std::string content = before.substr(l.start, l.content_end - l.start);
        std::string name;
        if (profile_header(content, name)) removing = profile_lower(name) == profile_lower(section);
        if (!removing) kept.append(before, l.start, l.end - l.start);
    }
    require(after == kept, "only the section's own lines removed");
    std::string again = STALE;
    require(apply_profile_call(after, section.c_str(), nullptr, nullptr, again) && again == after,
            "removing again changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 1;
    const std::string section = take_field(input, at);
    if (!usable_name(section, "]")) return 0;
    if (input[0] == 'R') {
        check_remove(input.substr(at), section);
        return 0;
    }
    const std::string key = take_field(input, at);
    const std::string value = take_field(input, at);
    if (!usable_name(key, "=") || key.compare(0, 1, "[") == 0) return 0;
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return 0;
    check_set(input.substr(at), section, key, value);
    return 0;
}

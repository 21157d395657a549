// libFuzzer target over the private-profile text edit. An input is one call and a starting file:
//   "S" section "\n" key "\n" value "\n" file     sets key to value in section
//   "D" section "\n" key "\n" file                deletes key from section
//   "R" section "\n" file                         removes every section of that name
// The same letters in lower case run the call with Shift_JIS as the ANSI code page.
// The oracle is a model of the call built on the shared reader of tests/common, apart from the
// writer: after must be exactly the model's bytes, and for names a reader finds again, the reader
// must see exactly the call's effect and a second call must change nothing.
#include <iconv.h>
#include <langinfo.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/profile/profile_text.h"
#include "profile_reader.h"

namespace {

const char STALE[] = "[stale]\r\nbuffer=of an earlier call\r\n";

// The call under test, shown when an invariant breaks.
struct call_shown {
    const std::string* before;
    const std::string* after;
    const std::string* expected;
};
call_shown shown{nullptr, nullptr, nullptr};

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
    print_escaped("expected", shown.expected);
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

std::string without_spaces(const std::string& name) {
    const std::size_t from = name.find_first_not_of(' ');
    if (from == std::string::npos) return "";
    return name.substr(from, name.find_last_not_of(' ') - from + 1);
}

// text from one charset to another by iconv; false when it has no form there.
bool iconv_text(const std::string& text, const char* from, const char* to, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* o = &out[0];
    std::size_t out_left = out.size();
    const bool ok = iconv(converter, &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1) && in_left == 0;
    iconv_close(converter);
    out.resize(out.size() - out_left);
    return ok;
}

// text of the locale's charset in another encoding; false when it has no form there. The Shift_JIS
// locale is Windows' code page 932: glibc's CP932, and five single bytes it lacks, each a character
// of its own only where no lead byte comes before it.
bool convert(const std::string& text, const char* to, std::string& out) {
    if (std::strcmp(nl_langinfo(CODESET), "SHIFT_JIS") != 0) return iconv_text(text, nl_langinfo(CODESET), to, out);
    std::string utf16;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool lead = (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
        const std::size_t length = lead && i + 1 < text.size() ? 2 : 1;
        std::string unit;
        switch (byte) {
        case 0x80: unit = std::string("\x80\x00", 2); break;
        case 0xA0: unit = "\xF0\xF8"; break;
        case 0xFD: unit = "\xF1\xF8"; break;
        case 0xFE: unit = "\xF2\xF8"; break;
        case 0xFF: unit = "\xF3\xF8"; break;
        default:
            if (!iconv_text(text.substr(i, length), "CP932", "UTF-16LE", unit)) return false;
        }
        utf16 += unit;
        i += length;
    }
    if (std::strcmp(to, "UTF-16LE") == 0) {
        out = utf16;
        return true;
    }
    return iconv_text(utf16, "UTF-16LE", to, out);
}

struct call {
    std::string section;  // as passed
    std::string key;
    std::string value;
    bool has_key;
    bool has_value;
};

// The file the call must leave, from the reader's lines; false when the call must fail.
bool model(const std::string& before, const call& c, ansi_charset charset, std::string& expected) {
    const profile_file file = parse_profile(before, charset);
    const std::string section = without_spaces(c.section);
    const std::string key = without_spaces(c.key);
    // The call's strings in the file's encoding, and names as the reader gives them.
    std::string section_bytes = "[" + section + "]";
    std::string key_bytes = key;
    std::string rest = "=" + c.value;  // what follows the key on its line
    std::string section_name = section;
    std::string key_name = key;
    std::string crlf = "\r\n";
    std::string lf = "\n";
    ansi_charset fold = charset;
    if (file.utf16) {
        if (!file.whole) return false;
        std::string value;
        if (!convert(section, "UTF-16LE", section_bytes) || !convert(key, "UTF-16LE", key_bytes) ||
            !convert(c.value, "UTF-16LE", value) || !convert(section, "UTF-8", section_name) ||
            !convert(key, "UTF-8", key_name)) {
            return false;
        }
        section_bytes = std::string("[\0", 2) + section_bytes + std::string("]\0", 2);
        rest = std::string("=\0", 2) + value;
        crlf = std::string("\r\0\n\0", 4);
        lf = std::string("\n\0", 2);
        fold = ansi_charset::single_byte;  // names are UTF-8 now
    }
    const std::string entry = key_bytes + rest;
    auto named = [&](const profile_line& l, profile_kind kind, const std::string& name) {
        return l.kind == kind && profile_fold(l.name, fold) == profile_fold(name, fold);
    };
    const std::string mark = before.substr(0, file.utf16 ? 2 : 0);

    if (!c.has_key) {
        expected = mark;
        bool removing = false;
        for (const profile_line& l : file.lines) {
            if (l.kind == profile_kind::header) removing = named(l, profile_kind::header, section_name);
            if (!removing || (l.kind != profile_kind::header && l.kind != profile_kind::key)) {
                expected.append(before, l.start, l.end - l.start);
            }
        }
        return true;
    }

    // CRLF, except in a file whose every line break is a lone LF.
    bool lone_lf_only = !file.lines.empty();
    bool any_break = false;
    for (const profile_line& l : file.lines) {
        const std::string brk = before.substr(l.content_end, l.end - l.content_end);
        any_break = any_break || !brk.empty();
        lone_lf_only = lone_lf_only && (brk.empty() || brk == lf);
    }
    const std::string eol = lone_lf_only && any_break ? lf : crlf;
    std::size_t header = 0;
    while (header < file.lines.size() && !named(file.lines[header], profile_kind::header, section_name)) ++header;
    if (header == file.lines.size()) {
        expected = before;
        if (!c.has_value) return true;
        const bool ended = file.lines.empty() ? !file.utf16 : file.lines.back().end > file.lines.back().content_end;
        expected += (ended ? "" : eol) + section_bytes + eol + entry + eol;
        return true;
    }
    std::size_t anchor = header;
    for (std::size_t i = header + 1; i < file.lines.size() && file.lines[i].kind != profile_kind::header; ++i) {
        const profile_line& l = file.lines[i];
        if (named(l, profile_kind::key, key_name)) {
            if (!c.has_value) {
                expected = before.substr(0, l.start) + before.substr(l.end);
                return true;
            }
            // The file's spelling of the key, then the call's '=' and value.
            const std::string spelled = before.substr(l.name_start, l.name_end - l.name_start);
            expected = before.substr(0, l.start) + spelled + rest + (l.end == l.content_end ? eol : "") +
                       before.substr(l.content_end);
            return true;
        }
        if (l.kind == profile_kind::key) anchor = i;
    }
    expected = before;
    if (!c.has_value) return true;
    const profile_line& a = file.lines[anchor];
    expected.insert(a.end, (a.end == a.content_end ? eol : "") + entry + eol);
    return true;
}

// True when a reader finds the name again as written: a header "[section]" and a key line
// "key=value" of that name.
bool reads_back(const call& c, ansi_charset charset) {
    const std::string section = without_spaces(c.section);
    const std::string key = without_spaces(c.key);
    const std::string probe = "[" + section + "]\r\n" + key + "=" + c.value + "\r\n";
    const profile_file file = parse_profile(probe, charset);
    return file.lines.size() == 2 && file.lines[0].kind == profile_kind::header && file.lines[0].name == section &&
           file.lines[1].kind == profile_kind::key && file.lines[1].name == key && file.lines[1].has_value;
}

void check(const std::string& before, const call& c, ansi_charset charset) {
    // The writer hands in the buffer of an earlier call: none of it may show through.
    std::string after = STALE;
    std::string expected;
    shown = {&before, &after, &expected};
    const bool possible = model(before, c, charset, expected);
    const bool done = apply_profile_call(before, c.section.c_str(), c.has_key ? c.key.c_str() : nullptr,
                                         c.has_value ? c.value.c_str() : nullptr, after);
    require(done == possible, possible ? "the call is done" : "the call fails");
    if (!done) return;
    require(after == expected, "exactly the call's lines change");

    const bool ansi = !parse_profile(before, charset).utf16;
    if (!ansi || !reads_back(c, charset)) return;
    const std::string section = profile_fold(without_spaces(c.section), charset);
    profile_view view = read_profile(before, charset);
    if (!c.has_key) {
        view.erase(section);
    } else if (c.has_value) {
        const std::string key = without_spaces(c.key);
        const profile_view written = read_profile("[s]\r\n" + key + "=" + c.value + "\r\n", charset);
        view[section][profile_fold(key, charset)] = written.at("s").begin()->second;
    } else {
        return;  // a line without '=' may hide a later key of the name: the bytes said it all
    }
    require(read_profile(after, charset) == view, "a reader sees the call's effect and nothing else");
    std::string again = STALE;
    require(apply_profile_call(after, c.section.c_str(), c.has_key ? c.key.c_str() : nullptr,
                               c.has_value ? c.value.c_str() : nullptr, again) &&
                again == after,
            "the same call again changes nothing");
}

// Switches the ANSI code page only when the input asks for another one.
bool use_locale(bool shift_jis) {
    static int current = -1;
    if (current == static_cast<int>(shift_jis)) return true;
    if (std::setlocale(LC_CTYPE, shift_jis ? "ja_JP.SJIS" : "C.UTF-8") == nullptr) return false;
    current = static_cast<int>(shift_jis);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char op = input[0];
    const bool shift_jis = op == 's' || op == 'd' || op == 'r';
    const char upper = shift_jis ? static_cast<char>(op - 'a' + 'A') : op;
    if (upper != 'S' && upper != 'D' && upper != 'R') return 0;
    if (!use_locale(shift_jis)) {
        std::fprintf(stderr, "locale %s missing (tools/setup makes it)\n", shift_jis ? "ja_JP.SJIS" : "C.UTF-8");
        std::abort();
    }
    std::size_t at = 1;
    call c{take_field(input, at), "", "", upper != 'R', upper == 'S'};
    if (c.has_key) c.key = take_field(input, at);
    if (c.has_value) c.value = take_field(input, at);
    // A call passes C strings, each on one line of the file.
    for (const std::string* text : {&c.section, &c.key, &c.value}) {
        if (text->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return 0;
    }
    check(input.substr(at), c, shift_jis ? ansi_charset::cp932 : ansi_charset::single_byte);
    return 0;
}

// The .exe under Wine and the native program, from the same starting file. The native program
// leaves exactly the bytes Windows would; Wine's file must read the same to a Windows reader, and
// its bytes may differ only by the departures of Wine 8 from Windows that each case names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "expected_defaults.h"
#include "profile_reader.h"
#include "run_program.h"
#include "temp_home.h"
#include "windows_calls.h"
#include "wine_support.h"

namespace {

// Where Wine 8 departs from Windows. Every run shows the first; the others only where a case names them.
enum wine_departure : unsigned {
    rewrites_whole_file = 1u << 0,           // every line rewritten: CRLF, blank lines gone, blanks trimmed
    erases_comments_with_section = 1u << 1,  // a section's comment lines go when it is erased
    reads_past_utf8_mark = 1u << 2,          // EF BB BF is an encoding mark: kept, and a header may follow it
    erases_first_section_only = 1u << 3,     // a later section of an erased name stays, and gets the defaults
};

const std::pair<unsigned, const char*> NAMED_DEPARTURES[] = {
    {erases_comments_with_section, "erases_comments_with_section"},
    {reads_past_utf8_mark, "reads_past_utf8_mark"},
    {erases_first_section_only, "erases_first_section_only"},
};

// A file as Wine holds it between calls: sections of lines, the first one without a header.
struct wine_line {
    std::string name;  // a comment's whole text
    bool comment;
    bool has_value;
    std::string value;
};
struct wine_section {
    bool headed;
    std::string name;
    std::vector<wine_line> lines;
};

std::string trimmed(const std::string& file, std::size_t from, std::size_t to) {
    const std::string blanks = " \t\v\f\x1A";
    const std::string text = file.substr(from, to - from);
    const std::size_t first = text.find_first_not_of(blanks);
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<wine_section> wine_parse(const std::string& text, ansi_charset charset) {
    std::vector<wine_section> sections{{false, "", {}}};
    for (const profile_line& l : parse_profile(text, charset).lines) {
        if (l.kind == profile_kind::header) {
            sections.push_back({true, l.name, {}});
        } else if (l.kind == profile_kind::key) {
            sections.back().lines.push_back({l.name, false, l.has_value, l.value});
        } else if (l.kind == profile_kind::comment) {
            sections.back().lines.push_back({trimmed(text, l.start, l.content_end), true, false, ""});
        }
    }
    return sections;
}

bool same_name(const std::string& a, const std::string& b, ansi_charset charset) {
    return profile_fold(a, charset) == profile_fold(b, charset);
}

void wine_call(std::vector<wine_section>& sections, const expected_call& call, unsigned departures,
               ansi_charset charset) {
    if (!call.key) {
        for (std::size_t s = 1; s < sections.size();) {
            if (!sections[s].headed || !same_name(sections[s].name, call.section, charset)) {
                ++s;
                continue;
            }
            // As Windows does, unless named: comment lines stay where they were.
            if ((departures & erases_comments_with_section) == 0) {
                for (const wine_line& line : sections[s].lines) {
                    if (line.comment) sections[s - 1].lines.push_back(line);
                }
            }
            sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(s));
            if ((departures & erases_first_section_only) != 0) break;
        }
        return;
    }
    for (wine_section& section : sections) {
        if (!section.headed || !same_name(section.name, call.section, charset)) continue;
        std::size_t after_keys = 0;
        for (std::size_t i = 0; i < section.lines.size(); ++i) {
            wine_line& line = section.lines[i];
            if (line.comment) continue;
            if (same_name(line.name, *call.key, charset)) {
                line.has_value = true;
                line.value = *call.value;
                return;
            }
            after_keys = i + 1;
        }
        section.lines.insert(section.lines.begin() + static_cast<std::ptrdiff_t>(after_keys),
                             {*call.key, false, true, *call.value});
        return;
    }
    sections.push_back({true, call.section, {{*call.key, false, true, *call.value}}});
}

// The file Wine leaves after a run from start: Windows' edits, then the departures named.
std::string wine_file_after_run(const std::string& start, unsigned departures, ansi_charset charset) {
    const bool utf16 = start.compare(0, 2, "\xFF\xFE") == 0;
    std::string text;
    if (utf16) {
        for (std::size_t i = 2; i + 1 < start.size(); i += 2) text += start[i];  // the cases are ASCII
    } else {
        text = start;
    }
    std::string mark;
    if ((departures & reads_past_utf8_mark) != 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        mark = text.substr(0, 3);
        text.erase(0, 3);
    }
    std::vector<wine_section> sections = wine_parse(text, charset);
    for (const expected_call& call : expected_run_calls()) wine_call(sections, call, departures, charset);
    std::string out = mark;
    for (const wine_section& section : sections) {
        if (section.headed) out += "[" + section.name + "]\r\n";
        for (const wine_line& line : section.lines) {
            out += line.name + (line.has_value ? "=" + line.value : "") + "\r\n";
        }
    }
    if (!utf16) return out;
    std::u16string wide;
    for (const char c : out) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    return utf16le_file(wide);
}

// One "section/key=value" line for each value a Windows reader finds.
std::string listing(const std::string& file, ansi_charset charset) {
    std::string lines;
    for (const auto& [section, keys] : read_profile(file, charset)) {
        lines += "[" + section + "]\n";
        for (const auto& [key, value] : keys) lines += section + "/" + key + "=" + value + "\n";
    }
    return lines;
}

struct crosscheck_case {
    const char* name;
    std::string start;  // "" for no file
    unsigned departures;
    const char* native_locale = "C.UTF-8";  // Shift_JIS matches the prefix's code page 932
    ansi_charset charset = ansi_charset::single_byte;
};

std::string utf16le_ascii(const std::string& text) {
    std::u16string wide;
    for (const char c : text) wide += static_cast<char16_t>(c);
    return utf16le_file(wide);
}

const crosscheck_case CROSSCHECK_CASES[] = {
    {"NoFile", "", rewrites_whole_file},
    {"HandEditedLfFile",
     "text before any section\n; a comment\n\n[Other]\n  name = some value  \nno equals sign\n\n"
     "[common]\nx=1\n; common's own note\n[Search]\n26=\"A-Z\"\n1=old\n\n[nocheck]\n.doc = 5\n ZEZODOZO=1\n"
     "[Tail]\n; kept\nk\t=\tv\n\n",
     rewrites_whole_file | erases_comments_with_section},
    {"CrlfFileWithCharsetSections",
     "[CHARSET_DIC]\r\nen=latin1\r\n[OTHER]\r\nkey = value\r\n\r\n[CHARSET_ENCODING]\r\nen=1\r\n"
     "[NOCHECK]\r\n.txt=1\r\n[LAST]\r\nz=9\r\n",
     rewrites_whole_file},
    {"Utf16LittleEndianFile", utf16le_ascii("[Other]\r\nk = v\r\n[NOCHECK]\r\n.txt=1\r\n; mine\r\n[Last]\r\nz=9\r\n"),
     rewrites_whole_file | erases_comments_with_section},
    // To Windows the mark is text of the first line, so no header follows it; Wine reads past it.
    {"Utf8MarkBeforeAnUnmanagedSection", "\xEF\xBB\xBF[Other]\r\nk=v\r\n[NOCHECK]\r\n.doc=1\r\n", rewrites_whole_file},
    {"Utf8MarkBeforeAManagedSection", "\xEF\xBB\xBF[NOCHECK]\r\n.doc=1\r\n[Other]\r\nk=v\r\n",
     rewrites_whole_file | reads_past_utf8_mark},
    // The second byte of ゾ is no ']' in code page 932: "[ゾ" is a line of [Other].
    {"ShiftJisSecondByteIsNoBracket", "[Other]\r\nk=v\r\n[\x83\x5D\r\nx=1\r\n[NOCHECK]\r\n.doc=1\r\n",
     rewrites_whole_file, "ja_JP.SJIS", ansi_charset::cp932},
    {"DuplicateManagedSections", "[NOCHECK]\r\n.doc=1\r\n[Other]\r\nk=v\r\n[nocheck]\r\nold=2\r\n[SEARCH]\r\n1=x\r\n",
     rewrites_whole_file | erases_first_section_only},
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const crosscheck_case& check, std::ostream* out) { *out << check.name; }

class WineAndNative : public testing::TestWithParam<crosscheck_case> {};

TEST_P(WineAndNative, ReadTheSameToWindowsAndDifferOnlyByWinesNamedDepartures) {
    const crosscheck_case& check = GetParam();
    const wine_prefix& prefix = shared_wine_prefix();

    const std::string wine_directory = drive_c(prefix, std::string("cross-") + check.name);
    mkdir(wine_directory.c_str(), 0777);
    const temp_home native_temp;
    ASSERT_TRUE(native_temp.made());
    const std::string& native_directory = native_temp.root;
    if (!check.start.empty()) {
        write_file(wine_directory + "/orthoshim.ini", check.start);
        write_file(native_directory + "/orthoshim.ini", check.start);
    }

    const wine_result wine = run_program_under_wine(prefix, std::string("C:\\cross-") + check.name);
    const program_result native =
        run_program({ORTHOSHIM_NATIVE_PROGRAM},
                    {"HOME=" + native_directory, std::string("LC_ALL=") + check.native_locale}, native_directory);
    EXPECT_EQ(wine.exit_status, 1) << wine.output;
    EXPECT_EQ(native.exit_status, 1) << native.err;
    EXPECT_TRUE(wine.boxes.empty()) << wine.output;
    EXPECT_EQ(native.err, "");

    const std::string wine_file = read_file(wine_directory + "/orthoshim.ini");
    const std::string native_file = read_file(native_directory + "/orthoshim.ini");

    EXPECT_EQ(first_difference(native_file, expected_after_run(check.start, check.charset)), "")
        << "the native program leaves what Windows would";
    EXPECT_EQ(first_difference(wine_file, wine_file_after_run(check.start, check.departures, check.charset)), "")
        << "Wine departs from Windows only as the case names";
    for (const auto& [departure, name] : NAMED_DEPARTURES) {
        if ((check.departures & departure) == 0) continue;
        EXPECT_TRUE(wine_file != wine_file_after_run(check.start, check.departures & ~departure, check.charset))
            << name << " is named but Wine does not show it here";
    }
    // Two departures change what a Windows reader finds: a section kept, a section taken for one.
    if ((check.departures & (erases_first_section_only | reads_past_utf8_mark)) == 0) {
        EXPECT_EQ(first_difference(listing(wine_file, check.charset), listing(native_file, check.charset)), "")
            << "Wine's file reads as the native one to Windows";
    }
    EXPECT_EQ(
        first_difference(listing(wine_file_after_run(check.start, rewrites_whole_file, check.charset), check.charset),
                         listing(native_file, check.charset)),
        "")
        << "Windows' edits, rewritten, read as the native file";
}

INSTANTIATE_TEST_SUITE_P(Files, WineAndNative, testing::ValuesIn(CROSSCHECK_CASES),
                         [](const testing::TestParamInfo<crosscheck_case>& param) {
                             return std::string(param.param.name);
                         });

// Single calls: Wine leaves what Windows leaves but for the departures a case names, and each
// named departure shows. The native writer is held to the same table without departures.
class WineCall : public testing::TestWithParam<windows_call> {};

TEST_P(WineCall, LeavesWhatWindowsLeavesButForItsNamedDepartures) {
    const windows_call& c = GetParam();
    const wine_prefix& prefix = shared_wine_prefix();
    const std::string directory = std::string("call-") + c.name;
    ASSERT_EQ(mkdir(drive_c(prefix, directory).c_str(), 0777), 0);
    const std::string relative = c.directory ? directory + "/orthoshim.ini" : directory + "/missing/orthoshim.ini";
    if (c.before) write_file(drive_c(prefix, relative), *c.before);

    const bool succeeded = wine_profile_call(
        prefix, "C:\\" + directory + (c.directory ? "" : "\\missing") + "\\orthoshim.ini", c.section, c.key, c.value);
    bool present = false;
    const std::string after = read_file(drive_c(prefix, relative), &present);

    EXPECT_EQ(succeeded, c.succeeds);
    if ((c.wine_departures & creates_no_file_on_deletion) != 0) {
        EXPECT_FALSE(present) << "creates_no_file_on_deletion is named but Wine made the file";
    } else {
        ASSERT_EQ(present, c.after.has_value());
        if (c.after) {
            EXPECT_EQ(first_difference(after, *c.after), "");
        }
    }
    if (!c.directory) {
        struct stat status {};
        EXPECT_NE(stat(drive_c(prefix, directory + "/missing").c_str(), &status), 0) << "no call creates a directory";
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, WineCall, testing::ValuesIn(windows_calls),
                         [](const testing::TestParamInfo<windows_call>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

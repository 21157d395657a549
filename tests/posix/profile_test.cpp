// The private-profile writer: its text edits, then the service on real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/ctype_locale.h"
#include "../common/profile_reader.h"
#include "../common/skip_or_fail.h"
#include "../common/windows_calls.h"
#include "platform/posix/profile/profile_text.h"
#include "platform/posix/profile/writer.h"
#include "platform/services.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// These names reach ctype_locale through the locale member of a case. A row that names neither
// runs under "C", so the two constants appear just in rows whose result depends on how bytes above
// 7F are read.
constexpr char SJIS[] = "ja_JP.SJIS";
constexpr char UTF8[] = "C.UTF-8";

// One call of apply_profile_call on text held in memory: what goes in, the three names, and what
// must come out. Rows are filled by position, and the members with defaults stand last so that a
// row can leave them out. A new member belongs at the end with a default, or every row shifts.
struct text_case {
    const char* what;
    std::string before;
    // nullptr is a legal thing to pass but must be refused, as the row "no section refused"
    // expects.
    const char* section;
    // nullptr removes the whole section. The value no longer matters then: "remove a section"
    // passes "ignored" and expects no trace of it.
    const char* key;
    // nullptr removes the key, while "" keeps it with nothing after the '=': key with "" is
    // written as "key=".
    const char* value;
    std::string after;  // the text afterwards, when the call can be done
    // The expected return value. Where it is false, the member after is not compared, so those
    // rows leave it empty.
    bool done = true;
    const char* locale = "C";  // the ANSI code page the call runs under
};

// Two sections: App1 with three keys and App2 with one. It has to be defined above the tables that
// copy it, because strings at namespace scope are built in the order of their definitions within a
// file.
const std::string three_sections =
    "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n";

// Rows with a NUL inside carry the s suffix, since a std::string made from a plain literal would
// stop at the first NUL. A row reads as a small trace: in "[a]\nx=1" every break is LF, so setting
// y=2 first ends the open line with LF and then adds "y=2\n". One CRLF anywhere in the text is
// enough to make new lines end in CRLF.
const text_case text_cases[] = {
    // Layout of what a call writes.
    {"new file", "", "App", "key", "string", "[App]\r\nkey=string\r\n"},
    {"empty value", "", "App", "key", "", "[App]\r\nkey=\r\n"},
    {"new section at the end, no blank line", three_sections, "App3", "key5", "string5",
     three_sections + "[App3]\r\nkey5=string5\r\n"},
    {"remove a key", three_sections, "App1", "key2", nullptr,
     "[App1]\r\nkey1=string1\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n"},
    {"remove an absent key", "[App1]\r\nkey1=string1\r\n", "App1", "key2", nullptr, "[App1]\r\nkey1=string1\r\n"},
    {"remove a key of an absent section", "[App1]\r\nkey1=string1\r\n", "App9", "key1", nullptr,
     "[App1]\r\nkey1=string1\r\n"},
    {"remove a section", three_sections, "App1", nullptr, "ignored", "[App2]\r\nkey4=string4\r\n"},
    {"remove the last section", three_sections, "App2", nullptr, nullptr,
     "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n"},
    {"remove an absent section", three_sections, "App9", nullptr, nullptr, three_sections},
    {"remove the last key, header stays", "[App3]\r\nkey5=string5\r\n", "App3", "key5", nullptr, "[App3]\r\n"},
    {"31 bytes with NULs and no break, then a new section", "ab\0cd\0ef\0gh\0ij\0kl\0mn\0op\0qrstuvw"s, "section1",
     "key1", "string1", "ab\0cd\0ef\0gh\0ij\0kl\0mn\0op\0qrstuvw\r\n[section1]\r\nkey1=string1\r\n"s},
    {"no section refused", "[a]\r\n", nullptr, "k", "v", "", false},

    // Names: case, blanks, the file's spelling.
    {"names without regard to case, the file's spelling kept", "[app]\r\nKEY=1\r\nother=2\r\n", "APP", "key", "3",
     "[app]\r\nKEY=3\r\nother=2\r\n"},
    {"replaced last line keeps the key's spelling and gains a break", "[S]\r\nTestKey=TestValue", "S", "TESTKEY",
     "TestValue2", "[S]\r\nTestKey=TestValue2\r\n"},
    {"call names lose their spaces", "", " sec ", " key ", " v ", "[sec]\r\nkey= v \r\n"},
    {"call names lose their spaces when matching", "[sec]\r\nkey=1\r\nx=2\r\n", "  SEC", "key  ", nullptr,
     "[sec]\r\nx=2\r\n"},
    {"only spaces leave a call name: a tab stays", "[sec]\r\nk=1\r\n", "\tsec", "k", "2",
     "[sec]\r\nk=1\r\n[\tsec]\r\nk=2\r\n"},
    {"blanks around a key in the file, form feed and 0x1A among them", "[s]\r\n\t\f new \x1A= 5\r\nx=1\r\n", "s", "new",
     "6", "[s]\r\nnew=6\r\nx=1\r\n"},
    {"vertical tab around a name in the file", "[s]\r\n\vk\v=1\r\n", "s", "k", nullptr, "[s]\r\n"},
    {"a NUL ends a name in the file", "[a]\r\nx=\0\x01\r\n[b\0c]\r\nk\0x=1\r\n"s, "b", "k", "2",
     "[a]\r\nx=\0\x01\r\n[b\0c]\r\nk=2\r\n"s},
    {"value with '=' and the key keeps its place", "[s]\r\na=1\r\nk=x=y\r\nb=2\r\n", "s", "k", "z",
     "[s]\r\na=1\r\nk=z\r\nb=2\r\n"},

    // Comments are never keys.
    {"a comment is not the key it spells", "[S]\r\n;key=v\r\n", "S", ";key", nullptr, "[S]\r\n;key=v\r\n"},
    {"a comment key is added again", "[S]\r\n;key=v\r\n", "S", ";key", "v", "[S]\r\n;key=v\r\n;key=v\r\n"},
    {"new key after the last key line, before comments and blanks", "[a]\r\nx=1\r\n; note=1\r\n\r\n[b]\r\ny=2\r\n", "a",
     "z", "3", "[a]\r\nx=1\r\nz=3\r\n; note=1\r\n\r\n[b]\r\ny=2\r\n"},
    {"new key right after a header with no key", "[a]\r\n; only a note\r\n[b]\r\n", "a", "k", "v",
     "[a]\r\nk=v\r\n; only a note\r\n[b]\r\n"},

    // Removing a section keeps what is not a key.
    {"removing a section keeps its comments and blank lines", ";c0\r\n[S]\r\n;c1\r\nk=1\r\n\r\n[S2]\r\n;c2\r\n", "S",
     nullptr, nullptr, ";c0\r\n;c1\r\n\r\n[S2]\r\n;c2\r\n"},
    {"removing a section takes its lines without '=' and unclosed headers", "[S]\r\nbare\r\n[COMMON\r\n[T]\r\n", "S",
     nullptr, nullptr, "[T]\r\n"},
    {"duplicate sections: set goes to the first", "[a]\r\nx=1\r\n[b]\r\ny=1\r\n[A]\r\nz=2\r\n", "a", "z", "9",
     "[a]\r\nx=1\r\nz=9\r\n[b]\r\ny=1\r\n[A]\r\nz=2\r\n"},
    {"duplicate sections: removal removes all", "; top\r\n[a]\r\nx=1\r\n; in a\r\n[b]\r\ny=1\r\n[A]\r\nz=2\r\n\r\n",
     "a", nullptr, nullptr, "; top\r\n; in a\r\n[b]\r\ny=1\r\n\r\n"},

    // Headers and keys where Wine's reading decides.
    {"blanks inside and around the brackets", "  [ a b ]  ; c\r\nk=1\r\n", "a b", "k", "2",
     "  [ a b ]  ; c\r\nk=2\r\n"},
    {"a header's name runs to the last ']'", "[A]x]\r\nk=1\r\n", "a]X", "k", "2", "[A]x]\r\nk=2\r\n"},
    {"text between brackets is part of the name", "[A] [y]\r\nk=1\r\n[B]\r\n", "A] [y", nullptr, nullptr, "[B]\r\n"},
    {"'[' without ']' opens no section", "[COMMON\r\nx=1\r\n", "COMMON", "x", "2",
     "[COMMON\r\nx=1\r\n[COMMON]\r\nx=2\r\n"},
    {"a line without '=' is filled in place", "[a]\r\n  name3 \r\nk=1\r\n", "a", "NAME3", "v",
     "[a]\r\nname3=v\r\nk=1\r\n"},
    {"a line without '=' is deleted as a key", "[a]\r\nk\r\nk=1\r\n", "a", "k", nullptr, "[a]\r\nk=1\r\n"},
    {"a new key goes after a line without '='", "[a]\r\nx=1\r\nbare\r\n;c\r\n", "a", "y", "2",
     "[a]\r\nx=1\r\nbare\r\ny=2\r\n;c\r\n"},
    {"a key matches only in its own section", "[a]\r\nk=1\r\n[b]\r\n", "b", "k", "2", "[a]\r\nk=1\r\n[b]\r\nk=2\r\n"},
    {"text before the first section is no section's", "k = 1\r\n\xFF\x81\x40\r\n[a]\r\n", "a", "k", "2",
     "k = 1\r\n\xFF\x81\x40\r\n[a]\r\nk=2\r\n"},
    {"text before the first section survives removal", "k=1\r\n[a]\r\nk=2\r\n", "a", nullptr, nullptr, "k=1\r\n"},

    // The ANSI code page: a double-byte character is one, its second byte never a ']' or a letter.
    {"Shift_JIS: the second byte of ゾ is no ']'", "[S]\r\n[\x83\x5D\r\nk=1\r\n", "S", "k", "2",
     "[S]\r\n[\x83\x5D\r\nk=2\r\n", true, SJIS},
    {"UTF-8 locale: the same byte is a ']'", "[S]\r\n[\x83\x5D\r\nk=1\r\n", "S", "k", "2",
     "[S]\r\nk=2\r\n[\x83\x5D\r\nk=1\r\n", true, UTF8},
    {"Shift_JIS: a second byte is compared exactly", "[S]\r\n\x83\x61=1\r\n", "S", "\x83\x41", "2",
     "[S]\r\n\x83\x61=1\r\n\x83\x41=2\r\n", true, SJIS},
    {"UTF-8 locale: the same bytes match without regard to case", "[S]\r\n\x83\x61=1\r\n", "S", "\x83\x41", "2",
     "[S]\r\n\x83\x61=2\r\n", true, UTF8},
    {"fuzzer: Shift_JIS second byte that is a lead byte too", "[\x83\x9E]\r\nk=1\r\n", "\x83\x9E", "k", "2",
     "[\x83\x9E]\r\nk=2\r\n", true, SJIS},
    {"Shift_JIS: a lead byte before '=' stands alone", "[\x83\x5D]\r\n\x83=1\r\n", "\x83\x5D", "\x83", "2",
     "[\x83\x5D]\r\n\x83=2\r\n", true, SJIS},

    // Line breaks.
    {"LF file gets LF lines", "[a]\nx=1\n", "b", "y", "2", "[a]\nx=1\n[b]\ny=2\n"},
    {"CR file gets CRLF lines", "[a]\rx=1\r", "a", "y", "2", "[a]\rx=1\ry=2\r\n"},
    {"CR file without a final break gets CRLF", "[a]\rx=1", "a", "y", "2", "[a]\rx=1\r\ny=2\r\n"},
    {"mixed breaks get CRLF", "; c\n[a]\r\nx=1\r\n", "a", "y", "2", "; c\n[a]\r\nx=1\r\ny=2\r\n"},
    {"an LF file with one CRLF is no Unix file", "[a]\nx=1\r\n", "b", "y", "2", "[a]\nx=1\r\n[b]\r\ny=2\r\n"},
    // Windows' own case: a CR and an LF apart (FE FF is no mark).
    {"a lone CR and a lone LF get CRLF", "\xFE\xFF\0\r\0\n"s, "S", "TestKey", "TestValue",
     "\xFE\xFF\0\r\0\n[S]\r\nTestKey=TestValue\r\n"s},
    {"no line break at all: CRLF", "; c", "a", "k", "v", "; c\r\n[a]\r\nk=v\r\n"},
    {"no final line break, new key", "[a]\nx=1", "a", "y", "2", "[a]\nx=1\ny=2\n"},
    {"no final line break, new section", "[a]\nx=1", "b", "y", "2", "[a]\nx=1\n[b]\ny=2\n"},
    {"no final line break, replaced key", "[a]\nx=1", "a", "x", "2", "[a]\nx=2\n"},
    {"no final line break, removed key", "[a]\nx=1\ny=1", "a", "y", nullptr, "[a]\nx=1\n"},
    // Found by the fuzzer when a file's first break, a lone CR, ended new lines: ahead of a line of
    // only LF the two read as one CRLF and the blank line was gone.
    {"fuzzer: lone CR break before an LF line", "[NOCHECK]\r=1\r\n\n[OTHER]\r=4\n", "NOCHECK", ".txt", "0",
     "[NOCHECK]\r=1\r\n.txt=0\r\n\n[OTHER]\r=4\n"},
    {"fuzzer: entry after a header ended by LF", "[A]\r[B]\n\n", "B", "k", "v", "[A]\r[B]\nk=v\r\n\n"},

    // Encodings: only the UTF-16LE mark means anything.
    {"UTF-16LE mark alone", utf16le_file(u""), "S", "TestKey", "TestValue",
     utf16le_file(u"\r\n[S]\r\nTestKey=TestValue\r\n")},
    {"UTF-16LE: set in place", utf16le_file(u"[a]\r\nKey=1\r\n;c\r\n"), "A", "key", "2",
     utf16le_file(u"[a]\r\nKey=2\r\n;c\r\n")},
    {"UTF-16LE: new key with the file's LF, value from the UTF-8 charset", utf16le_file(u"[a]\nx=1\n"), "a", "y",
     "caf\xC3\xA9", utf16le_file(u"[a]\nx=1\ny=caf\u00E9\n"), true, UTF8},
    {"UTF-16LE: CR file gets CRLF", utf16le_file(u"[a]\rx=1\r"), "a", "y", "2", utf16le_file(u"[a]\rx=1\ry=2\r\n")},
    {"UTF-16LE: value from the Shift_JIS charset", utf16le_file(u"[a]\r\n"), "a", "y", "\x83\x5D",
     utf16le_file(u"[a]\r\ny=\u30BE\r\n"), true, SJIS},
    {"UTF-16LE: removing a section keeps its comments", utf16le_file(u"[o]\r\n[S]\r\n;c\r\nk=1\r\n[T]\r\n"), "s",
     nullptr, nullptr, utf16le_file(u"[o]\r\n;c\r\n[T]\r\n")},
    // Code page 932 as Windows has it (seen under Wine): single bytes that glibc's CP932 lacks map
    // by Windows' table; 5C, 7E and 81 5C are what glibc's SHIFT_JIS makes ¥, ‾ and 〜 of.
    {"UTF-16LE: code page 932's single bytes beyond glibc's", utf16le_file(u"[a]\r\n"), "a", "y",
     "\x80\xA0\xFD\xFE\xFF", utf16le_file(u"[a]\r\ny=\u0080\uF8F0\uF8F1\uF8F2\uF8F3\r\n"), true, SJIS},
    {"UTF-16LE: code page 932's backslash, tilde and dash", utf16le_file(u"[a]\r\n"), "a", "y", "\\~\x81\x5C\x81\x60",
     utf16le_file(u"[a]\r\ny=\\~\u2015\uFF5E\r\n"), true, SJIS},
    // After a lead byte, 80 and A0 are second bytes: 81 80 is ÷, 81 A0 is □.
    {"UTF-16LE: 80 and A0 as second bytes", utf16le_file(u"[a]\r\n"), "a", "y", "\x81\x80\x81\xA0",
     utf16le_file(u"[a]\r\ny=\u00F7\u25A1\r\n"), true, SJIS},
    {"UTF-16LE: a string with no UTF-16 form refused", utf16le_file(u"[a]\r\n"), "a", "y", "\xE9", "", false},
    {"UTF-16LE: an odd byte count refused", utf16le_file(u"[a]\r\n") + "x", "a", "y", "1", "", false},
    {"UTF-16BE mark is two bytes of the first line", "\xFE\xFF\0[\0a\0]"s, "a", "k", "v",
     "\xFE\xFF\0[\0a\0]\r\n[a]\r\nk=v\r\n"s},
    {"a header right after the UTF-8 mark is no header", "\xEF\xBB\xBF[a]\r\nx=1\r\n", "A", "x", "2",
     "\xEF\xBB\xBF[a]\r\nx=1\r\n[A]\r\nx=2\r\n"},
    {"UTF-8 mark alone is a line without a break", "\xEF\xBB\xBF", "a", "k", "v", "\xEF\xBB\xBF\r\n[a]\r\nk=v\r\n"},
};

TEST(ProfileText, Cases) {
    std::string missing;  // the locales of the cases that could not run
    // All rows share one test, so a locale that is absent holds back just its own rows and the
    // rest still run.
    for (const text_case& c : text_cases) {
        // The checks below sit on the same two lines for every row, so only this trace tells which
        // row and locale failed.
        SCOPED_TRACE(std::string(c.what) + " (LC_CTYPE=" + c.locale + ")");
        // This stands before the call because the charset in force decides the result: the bytes
        // 83 5D are one character under Shift_JIS, but end in a ']' under the UTF-8 locale.
        const ctype_locale locale(c.locale);
        if (!locale.available) {
            // The list doubles as the record of what was already noted: several rows use the
            // Shift_JIS locale, and the search lets its name in once. The leading space keeps the
            // names apart.
            if (missing.find(c.locale) == std::string::npos) missing += std::string(" ") + c.locale;
            continue;
        }
        // No row expects this text, so a call that reports success without setting its output
        // fails the comparison, even where the expected text is empty or equals the input.
        std::string after = "stale";
        EXPECT_EQ(apply_profile_call(c.before, c.section, c.key, c.value, after), c.done);
        // A refused call has no expected text, so its output is left unchecked whatever it holds.
        if (c.done) {
            EXPECT_EQ(after, c.after);
        }
    }
    // The other cases ran; these need locales that tools/setup makes.
    if (!missing.empty()) SKIP_OR_FAIL_UNDER_CI("the cases in these locales did not run, not installed:" << missing);
}

// Sequences of calls from one start, for what one call cannot show.
struct sequence_case {
    // Shown by SCOPED_TRACE when a step or the final comparison fails.
    const char* what;
    std::string before;
    // Each inner list needs exactly three entries: the loop reads indexes 0 to 2 without looking
    // at the size, so a shorter one would be read past its end.
    std::vector<std::vector<const char*>> calls;  // section, key, value; nullptr where none
    // The text after the last call. The texts in between are not compared; each call just has to
    // succeed.
    std::string after;
};

// In the first sequence a new entry goes right after the last line that counts as a key. After z
// and ;y the text is z, ;y. Then a goes after z, giving z, a, ;y. Next ;b goes after a, and ;c
// goes after a as well, ahead of ;b. The comments therefore end up in reverse order: z, a, ;c, ;b,
// ;y.
const sequence_case sequence_cases[] = {
    {"new keys land before the trailing comments",
     "",
     {{"S", "z", ""}, {"S", ";y", ""}, {"S", "a", ""}, {"S", ";b", ""}, {"S", ";c", ""}},
     "[S]\r\nz=\r\na=\r\n;c=\r\n;b=\r\n;y=\r\n"},
    {"removed sections leave their comments",
     ";c0\r\n[S]\r\n;c1\r\n[S2]\r\n;c2\r\n",
     {{"S", nullptr, nullptr}, {"S2", nullptr, nullptr}},
     ";c0\r\n;c1\r\n;c2\r\n"},
    {"removing a key twice",
     three_sections,
     {{"App1", "key2", nullptr}, {"App1", "key2", nullptr}},
     "[App1]\r\nkey1=string1\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n"},
};

TEST(ProfileText, Sequences) {
    for (const sequence_case& c : sequence_cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.before;
        for (const std::vector<const char*>& call : c.calls) {
            std::string after;
            // A failed step ends the test, since the following calls would start from a wrong
            // text. Removing an absent key must return true as well, which the second call of
            // "removing a key twice" relies on.
            ASSERT_TRUE(apply_profile_call(text, call[0], call[1], call[2], after));
            // The output becomes the next input only after the call, so input and output are never
            // the same string.
            text = after;
        }
        EXPECT_EQ(text, c.after);
    }
}

// A fresh directory per test; the file under test is orthoshim.ini in it.
class ProfileFile : public ::testing::Test {
protected:
    // mkdtemp overwrites the six X's in place, which is why the pattern is a writable string and
    // not a literal. The length does not change. A fatal failure here keeps the test body from
    // running.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "profile_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        // The name is final only after mkdtemp has filled it in, so both paths are set from here
        // on. The file itself is not created: a test that needs an existing one writes it first.
        dir = pattern;
        file = dir / "orthoshim.ini";
    }
    // Links are removed themselves and not followed, so the symbolic link test needs no clean-up
    // of its own.
    void TearDown() override { fs::remove_all(dir); }

    // Turns the service's result, 0 for failure, into a bool. The arguments pass through
    // unchanged, so nullptr keeps its meaning of removal. It always addresses file; tests of other
    // paths call the service directly.
    bool write(const char* section, const char* key, const char* value) {
        return WritePrivateProfileStringA(section, key, value, file.c_str()) != 0;
    }
    // The names in the directory: shows any temporary file left behind.
    std::vector<std::string> names() const {
        // Only direct entries are listed, directories among them. Names that start with a dot are
        // included, which matters because the writer's temporary files start with one.
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(dir)) {
            result.push_back(entry.path().filename().string());
        }
        // directory_iterator gives no fixed order, so the names are sorted to be comparable with a
        // list.
        std::sort(result.begin(), result.end());
        return result;
    }

    // Everything a test makes belongs under this directory, as it is the only thing TearDown
    // removes.
    fs::path dir;
    fs::path file;
};

// Reads bytes without converting line breaks. A file that cannot be opened gives "", the same as
// an empty one, so a test that must tell the two apart checks for existence or calls stat first.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content, NULs in the text included. The stream is a temporary that closes at
// the end of the statement, so the bytes are in the file before the next line runs. A missing
// parent directory raises no error here.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using names_list = std::vector<std::string>;

TEST_F(ProfileFile, CreatesAndEditsThroughWindowsPath) {
    // The logic passes Windows-form paths.
    const std::string windows = dir.string() + "\\orthoshim.ini";
    ASSERT_NE(WritePrivateProfileStringA("App", "key", "string", windows.c_str()), 0);
    // Read back by the POSIX path: this shows that the backslash was taken as a separator and did
    // not become part of a file name.
    EXPECT_EQ(read_file(file), "[App]\r\nkey=string\r\n");
    EXPECT_TRUE(write("App", "key2", "x"));
    EXPECT_TRUE(write("Other", "k", "v"));
    // Matches [App] and key without regard to case, so it replaces the value and adds nothing.
    // Together with the removal below, just key=new and key2=x remain.
    EXPECT_TRUE(write("app", "KEY", "new"));
    EXPECT_TRUE(write("Other", nullptr, nullptr));
    EXPECT_EQ(read_file(file), "[App]\r\nkey=new\r\nkey2=x\r\n");
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

// The superuser may open a file of mode 0444 for writing, so an attempt to open it would not
// refuse everyone. The refusal has to come from the mode bits.
TEST_F(ProfileFile, ReadOnlyFileRefusedForEveryUser) {
    const std::string text = "[App]\nkey=old\n";
    write_file(file, text);
    fs::permissions(file, fs::perms(0444));
    EXPECT_FALSE(write("App", "key", "new"));
    // The failed step is asked for straight after the call it belongs to, before another call can
    // fail. "read" places the refusal at the old file, ahead of filling a new one.
    EXPECT_STREQ(step_name(last_failed_step()), "read");
    // Removing a section changes the file as much as setting a key does, so it must be refused the
    // same way.
    EXPECT_FALSE(write("App", nullptr, nullptr));
    EXPECT_STREQ(step_name(last_failed_step()), "read");
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0444));
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, PathThatCannotHoldAFileFails) {
    // Two obstacles that stop at different steps: a parent directory that does not exist ends at
    // "locate", and a directory standing where the file should be ends at "read".
    const fs::path missing = dir / "missing" / "orthoshim.ini";
    EXPECT_EQ(WritePrivateProfileStringA("App", "key", "v", missing.c_str()), 0);
    EXPECT_STREQ(step_name(last_failed_step()), "locate");
    fs::create_directory(file);
    EXPECT_FALSE(write("App", "key", "v"));
    EXPECT_STREQ(step_name(last_failed_step()), "read");
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::is_empty(file));
    // The one name is the directory made above. It also shows that the first call did not create
    // the missing parent.
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, FailedWriteLeavesOldFileWhole) {
    const std::string text = "[App]\r\nkey=old\r\n";
    write_file(file, text);
    // A file-size limit stands in for a full disk: the temporary file cannot be written whole.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A copy of the saved limits, so only the soft limit changes. A process without privileges
    // cannot raise a hard limit again once it has lowered it, and the restore below would fail.
    rlimit small = saved;
    // The new text would be 42 bytes: 7 for the header line, 4 for "key=", 29 for the value and 2
    // for the break. A limit of 8 therefore lets writing begin but not finish.
    small.rlim_cur = 8;
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write call returns an error that the writer can handle.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit and the signal are back, because the
    // limit holds for the whole process and would also cut test output that goes to a file.
    const bool written = write("App", "key", "a value longer than the limit");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    // "fill" shows that the failure came while the temporary file was being written, so the old
    // file had not been touched yet.
    EXPECT_STREQ(step_name(last_failed_step()), "fill");
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, KeepsMode) {
    write_file(file, "[App]\r\n");
    // A changed file is replaced by a new one, so the mode has to be carried over. 0640 differs
    // from the 0644 that a new file gets under the common umask 022, so a lost mode would show.
    fs::permissions(file, fs::perms(0640));
    ASSERT_TRUE(write("App", "key", "v"));
    EXPECT_EQ(read_file(file), "[App]\r\nkey=v\r\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
}

TEST_F(ProfileFile, WritesThroughSymbolicLinks) {
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "target.ini", "[App]\n");
    fs::create_symlink("real/target.ini", file);  // relative to the link's directory
    ASSERT_TRUE(write("App", "key", "v"));
    // Putting the new file at the link's own name would turn the link into a plain file and leave
    // the target unchanged. The link has to be resolved first.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_file(dir / "real" / "target.ini"), "[App]\nkey=v\n");

    // A link to a missing file: the file is created where the link points.
    const fs::path dangling = dir / "dangling.ini";
    // This link holds an absolute path, while the one above is relative, so both forms are
    // covered.
    fs::create_symlink(dir / "real" / "new.ini", dangling);
    ASSERT_NE(WritePrivateProfileStringA("App", "key", "v", dangling.c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(read_file(dir / "real" / "new.ini"), "[App]\r\nkey=v\r\n");
}

TEST_F(ProfileFile, StaleTemporaryFileCleanedUp) {
    // It lies beside the file under test and carries that file's name within its own, behind a
    // leading dot.
    const fs::path leftover = dir / ".orthoshim.ini.orthoshim-init-Ab3xYz.tmp";
    // The content plays no part. The attribute set next is given the length 9, which is
    // "temporary" without its NUL. The file system must support user attributes, or the test stops
    // there.
    write_file(leftover, "left by a crash");
    // The writer's own mark, which only its temporary files carry.
    ASSERT_EQ(setxattr(leftover.c_str(), "user.orthoshim-init", "temporary", 9, 0), 0);
    // An ordinary successful write is all it takes to clear the leftover; no separate clean-up
    // call is made.
    ASSERT_TRUE(write("App", "key", "v"));
    EXPECT_EQ(read_file(file), "[App]\r\nkey=v\r\n");
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, NothingToChangeWritesNothing) {
    write_file(file, "[App]\r\nkey=v\r\n");
    // The word struct is needed because stat is also the name of the function called below.
    struct stat first {};
    ASSERT_EQ(stat(file.c_str(), &first), 0);
    EXPECT_TRUE(write("App", "key", "v"));
    // Removing a section that is not there is the second way to change nothing. It reports
    // success, too.
    EXPECT_TRUE(write("Other", nullptr, nullptr));
    struct stat second {};
    ASSERT_EQ(stat(file.c_str(), &second), 0);
    // A replacement exists beside the old file before it takes its place, so it would have another
    // inode number. The same number after both calls means that neither replaced the file.
    EXPECT_EQ(second.st_ino, first.st_ino);  // not replaced
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

// Each call leaves exactly what Windows leaves, a deletion on a missing file an empty file among
// them; a call that fails creates nothing, not even the directory.
class WindowsCall : public ProfileFile, public testing::WithParamInterface<windows_call> {};

TEST_P(WindowsCall, LeavesWhatWindowsLeaves) {
    const windows_call& c = GetParam();
    // Where the case has no directory, the target lies under "missing", which this test never
    // creates.
    const fs::path target = c.directory ? file : dir / "missing" / "orthoshim.ini";
    // before is optional: without a value no file exists at the start, which differs from an empty
    // file.
    if (c.before) write_file(target, *c.before);
    EXPECT_EQ(WritePrivateProfileStringA(c.section, c.key, c.value, target.c_str()) != 0, c.succeeds);
    // Existence is settled first because read_file returns "" for a missing file too. A case that
    // expects an empty file would otherwise pass with none.
    ASSERT_EQ(fs::exists(target), c.after.has_value());
    if (c.after) {
        EXPECT_EQ(read_file(target), *c.after);
    }
    // With neither a text before nor one after, the directory must be empty, which also rules out
    // a newly made "missing".
    EXPECT_EQ(names(), c.after || c.before ? names_list{"orthoshim.ini"} : names_list{});
}

// Each case's name becomes part of a test name, so the names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Windows, WindowsCall, testing::ValuesIn(windows_calls),
                         [](const testing::TestParamInfo<windows_call>& call) { return call.param.name; });

TEST_F(ProfileFile, EmptyFileOfADeletionIsMadeAsEveryNewFile) {
    // The mask 027 turns the usual 0666 of a new file into 0640, the mode expected below. An
    // unusual mask shows that the mode follows it.
    const mode_t mask = umask(027);
    const bool removed = write("App", nullptr, nullptr);
    // The mask belongs to the process, so it is put back before any check can leave the test
    // early.
    umask(mask);
    ASSERT_TRUE(removed);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    // st_mode also holds the file type; 07777 keeps the permission and special bits alone.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // An empty file that exists is left alone by the next deletion.
    EXPECT_TRUE(write("App", "key", nullptr));
    struct stat again {};
    ASSERT_EQ(stat(file.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, status.st_ino);
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, UnicodeProfileStaysUnicode) {
    write_file(file, utf16le_file(u"[A]\r\nkey=old\r\n"));
    // The names arrive as narrow strings but must match UTF-16 text, again without regard to case.
    // The section added next must also be written in UTF-16.
    EXPECT_TRUE(write("a", "KEY", "new"));
    EXPECT_TRUE(write("B", "k", "v"));
    EXPECT_EQ(read_file(file), utf16le_file(u"[A]\r\nkey=new\r\n[B]\r\nk=v\r\n"));
    // Half a unit at the end: nothing can be written after it, so the call fails.
    const std::string odd = utf16le_file(u"[A]\r\n") + "x";
    // The text is 13 bytes: 2 for the mark, 10 for five units, and the single "x".
    write_file(file, odd);
    EXPECT_FALSE(write("A", "key", "v"));
    EXPECT_EQ(read_file(file), odd);
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

}  // namespace

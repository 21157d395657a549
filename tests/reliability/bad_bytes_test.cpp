// Settings files with odd bytes: each run ends with the right managed sections and every other
// byte kept, or with a warning and the file untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../common/expected_defaults.h"
#include "../common/profile_reader.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

using namespace std::string_literals;

struct bad_file {
    const char* name;
    std::string before;
    std::string after;  // empty: the run must refuse and leave before as it was
};

const std::string DEFAULTS = expected_managed_text();

// Bytes of every kind but line breaks and '[', so they can only be text inside a line.
std::string junk() {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        const char c = static_cast<char>((i * 151 + 7) % 256);
        if (c != '\r' && c != '\n' && c != '[') bytes += c;
    }
    return bytes;
}

const std::string BIG(4 << 20, 'x');

// A UTF-16LE file of ASCII text.
std::string utf16le_ascii(const std::string& text) {
    std::u16string units;
    for (const char c : text) units += static_cast<char16_t>(c);
    return utf16le_file(units);
}

const bad_file BAD_FILES[] = {
    {"NulBytes", "[Other]\r\nk=a\0b\r\n\0\0\r\n[NOCHECK]\r\nold=1\r\n"s, "[Other]\r\nk=a\0b\r\n\0\0\r\n"s + DEFAULTS},
    {"NulInsideAManagedName", "[NOC\0HECK]\r\nx=1\r\n"s, "[NOC\0HECK]\r\nx=1\r\n"s + DEFAULTS},
    {"CrOnlyLineEnds", "[Other]\rk=v\r[COMMON]\ra=b\r", "[Other]\rk=v\r" + DEFAULTS},  // CRLF, as Windows writes
    {"MixedLineEnds", "[Other]\r\n\n[NOCHECK]\r.doc=1\r\n\n[Last]\rk=v\n",
     "[Other]\r\n\n\n[Last]\rk=v\n" + DEFAULTS},  // NOCHECK's blank line stays
    {"NoFinalNewline", "[Other]\r\nk=v", "[Other]\r\nk=v\r\n" + DEFAULTS},
    {"NoFinalNewlineInAManagedSection", "[Other]\nk=v\n[SEARCH]\n1=x", "[Other]\nk=v\n" + expected_managed_text("\n")},
    {"LineOfMegabytes", "[Other]\r\nbig=" + BIG + "\r\n[NOCHECK]\r\n.txt=1\r\n",
     "[Other]\r\nbig=" + BIG + "\r\n" + DEFAULTS},
    {"MegabytesWithoutABreak", BIG, BIG + "\r\n" + DEFAULTS},
    {"Utf8ByteOrderMark", "\xEF\xBB\xBF[Other]\r\nk=v\r\n[NOCHECK]\r\n.txt=1\r\n",
     "\xEF\xBB\xBF[Other]\r\nk=v\r\n" + DEFAULTS},
    // The mark is bytes of the first line, so the header after it is no header.
    {"Utf8ByteOrderMarkBeforeAManagedSection", "\xEF\xBB\xBF[NOCHECK]\r\n.txt=1\r\n",
     "\xEF\xBB\xBF[NOCHECK]\r\n.txt=1\r\n" + DEFAULTS},
    {"Utf16LittleEndianStaysUtf16", utf16le_ascii("[Other]\r\nk=v\r\n[NOCHECK]\r\n; mine\r\n.txt=1\r\n"),
     utf16le_ascii("[Other]\r\nk=v\r\n; mine\r\n" + DEFAULTS)},
    {"Utf16LittleEndianOddLength", utf16le_ascii("[Other]\r\n[NOCHECK]\r\n") + "x", ""},
    // Big-endian UTF-16 is ANSI bytes to Windows: no header in it, and its first break is a lone CR.
    {"Utf16BigEndian", "\xFE\xFF\0[\0N\0O\0C\0H\0E\0C\0K\0]\0\r\0\n"s,
     "\xFE\xFF\0[\0N\0O\0C\0H\0E\0C\0K\0]\0\r\0\n"s + DEFAULTS},
    {"CommentsInManagedSectionsStay", "[Other]\r\nk=v\r\n[SEARCH]\r\n; my notes\r\n1=old\r\n\r\n[COMMON]\r\n;x=1\r\n",
     "[Other]\r\nk=v\r\n; my notes\r\n\r\n;x=1\r\n" + DEFAULTS},
    {"DuplicateAndDifferentlyCasedHeaders",
     "[nocheck]\r\na=1\r\n[Other]\r\nk=v\r\n[NoCheck]\r\nb=2\r\n[search]\r\n[Search]\r\n9=9\r\n[other]\r\nk=w\r\n",
     "[Other]\r\nk=v\r\n[other]\r\nk=w\r\n" + DEFAULTS},
    {"HeadersWithSpaces", "  [ SEARCH ]  \r\n1=old\r\n[ Other ]\r\nk=v\r\n\t[\tCOMMON\t]\r\n",
     "[ Other ]\r\nk=v\r\n" + DEFAULTS},
    // '[' without ']' opens no section: [COMMON here is a line of no section, and stays.
    {"HeaderWithoutClosingBracket", "[Other\r\nk=v\r\n[COMMON\r\nx=1\r\n",
     "[Other\r\nk=v\r\n[COMMON\r\nx=1\r\n" + DEFAULTS},
    {"KeysWithoutEquals", "[NOCHECK]\r\njunk line\r\n[Other]\r\nno equals\r\n", "[Other]\r\nno equals\r\n" + DEFAULTS},
    {"BinaryJunk", junk() + "\r\n[Other]\r\n" + junk() + "\r\n[NOCHECK]\r\n" + junk() + "\r\n",
     junk() + "\r\n[Other]\r\n" + junk() + "\r\n" + DEFAULTS},
};

// Each case is named by its name alone, so test names stay short and stable.
void PrintTo(const bad_file& c, std::ostream* os) { *os << c.name; }

class BadBytes : public ::testing::TestWithParam<bad_file> {
protected:
    void SetUp() override { ASSERT_TRUE(temp.made()); }
    temp_home temp;
    const std::string& root = temp.root;
    const std::string& home = temp.home;
};

TEST_P(BadBytes, RightSectionsAndEveryOtherByteOrUntouched) {
    const bad_file& c = GetParam();
    const std::string file = home + "/orthoshim.ini";
    write_file(file, c.before);
    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
    EXPECT_EQ(result.signal, 0);
    if (c.after.empty()) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, warning_line("設定保存失敗", run_wrote::no));
        EXPECT_EQ(read_file(file), c.before);
    } else {
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(file), c.after);
    }
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

INSTANTIATE_TEST_SUITE_P(Files, BadBytes, ::testing::ValuesIn(BAD_FILES),
                         [](const ::testing::TestParamInfo<bad_file>& param) { return std::string(param.param.name); });

}  // namespace

// The POSIX meaning of the services other than the profile writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/environment.h"
#include "platform/posix/documents.h"
#include "platform/posix/native_path.h"
#include "platform/posix/profile/writer.h"
#include "platform/services.h"
#include "platform/warn.h"
#include "settings/warnings.h"

#include "../common/cp932.h"
#include "../common/ctype_locale.h"
#include "../common/run_program.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "../common/warning_lines.h"

namespace {

// The argument is expanded more than once, so pass a named ctype_locale variable, not an
// expression that would make a new one each time.
#define REQUIRE_LOCALE(locale) \
    REQUIRE_OR_SKIP((locale).available, "the locale " << (locale).name << " is not installed (tools/setup makes it)")

// The environment's bytes are the locale's own: every value is exact, even bytes no charset holds.
TEST(Environment, LogicReadsTheBytesAsTheyAreAndAlwaysExactly) {
    // Removed first, so that a value inherited from the shell cannot make the first read succeed.
    ASSERT_EQ(unsetenv("ORTHOSHIM_TEST_VARIABLE"), 0);
    std::string value = "stale";
    bool exact = false;
    EXPECT_FALSE(read_environment_variable("ORTHOSHIM_TEST_VARIABLE", value, exact));
    // A variable that is set but empty is reported the same way as one that is not set: the reader
    // returns false.
    ASSERT_EQ(setenv("ORTHOSHIM_TEST_VARIABLE", "", 1), 0);
    EXPECT_FALSE(read_environment_variable("ORTHOSHIM_TEST_VARIABLE", value, exact));
    // 0x95 0x5C is one Shift-JIS character whose second byte equals a backslash, and 0xFF belongs
    // to no character there. The same bytes must come back, trailing space included, so the reader
    // may not turn separators, convert or trim.
    ASSERT_EQ(setenv("ORTHOSHIM_TEST_VARIABLE", "/home/\x95\x5c\xff ", 1), 0);
    ASSERT_TRUE(read_environment_variable("ORTHOSHIM_TEST_VARIABLE", value, exact));
    EXPECT_EQ(value, "/home/\x95\x5c\xff ");
    EXPECT_TRUE(exact);
    unsetenv("ORTHOSHIM_TEST_VARIABLE");
}

// A POSIX path is already the one the file services use: trailing spaces and dots included.
TEST(FullName, IsThePathItselfSizeThenCopy) {
    const char path[] = "relative/new. ";
    char one[1] = {'x'};
    // The path has 14 characters. A buffer too small for it gets the size needed with the
    // terminator, 15; a buffer of exactly 15 gets the copy and the length without the terminator,
    // 14.
    EXPECT_EQ(GetFullPathNameA(path, 1, one, nullptr), 15u);
    char exact[15] = {};
    EXPECT_EQ(GetFullPathNameA(path, 15, exact, nullptr), 14u);
    EXPECT_STREQ(exact, path);
}

// native_path turns backslashes into slashes but must keep one that is the second byte of a
// double-byte character, so its result depends on the locale's lead bytes. The same input is used
// under both locales to show the difference.
TEST(LeadBytes, OnlyAShiftJisCharsetHasThem) {
    {
        // The inner block ends this locale object before the Shift-JIS one is made, so the two
        // never overlap.
        ctype_locale utf8("C.UTF-8");
        REQUIRE_LOCALE(utf8);
        EXPECT_FALSE(IsDBCSLeadByte(0x95));
        // Here 0x95 leads nothing, so the 0x5C after it is a separator like its neighbours: three
        // backslashes in, three slashes out.
        EXPECT_EQ(native_path("a\\\x95\x5c\\b"), "a/\x95//b");
    }
    ctype_locale sjis("ja_JP.SJIS");
    REQUIRE_LOCALE(sjis);
    // The values sit at the edges of the two lead ranges, 0x81 to 0x9F and 0xE0 to 0xFC, with 0x95
    // from the middle. The next loop takes the bytes just outside those edges, and the backslash.
    for (const int lead : {0x81, 0x95, 0x9F, 0xE0, 0xFC}) EXPECT_TRUE(IsDBCSLeadByte(static_cast<BYTE>(lead))) << lead;
    for (const int other : {0x5C, 0x80, 0xA0, 0xDF, 0xFD})
        EXPECT_FALSE(IsDBCSLeadByte(static_cast<BYTE>(other))) << other;
    // Now 0x95 0x5C is one character and stays whole; only the separators on either side of it
    // become slashes.
    EXPECT_EQ(native_path("a\\\x95\x5c\\b"), "a/\x95\x5c/b");
}

// One text of a user-dirs.dirs file and what parsing it must give. The folder is compared only
// when found is true. The text is a std::string because one case holds zero bytes.
struct documents_case {
    const char* name;
    std::string text;
    bool found;
    std::string folder;
};

// GoogleTest finds this by argument type and prints the case's name instead of dumping the
// object's bytes.
void PrintTo(const documents_case& c, std::ostream* os) { *os << c.name; }

class DocumentsEntry : public ::testing::TestWithParam<documents_case> {};

TEST_P(DocumentsEntry, IsReadAsXdgUserDirsWritesIt) {
    // A value no case expects, so a parser that returns true without setting the folder fails the
    // comparison.
    std::string folder = "unset";
    EXPECT_EQ(parse_documents_entry(GetParam().text, "/home/u", folder), GetParam().found);
    if (GetParam().found) {
        EXPECT_EQ(folder, GetParam().folder);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentsEntry,
    ::testing::Values(documents_case{"HomeRelative",
                                     "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", true,
                                     "/home/u/Docs"},
                      documents_case{"Absolute", "  XDG_DOCUMENTS_DIR=\"/srv/docs\"", true, "/srv/docs"},
                      documents_case{"CommentedOut", "# XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", false, ""},
                      documents_case{"LastWins", "XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/b\"\n", true, "/b"},
                      documents_case{"InvalidLaterEntryKeepsEarlier",
                                     "XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"rel\"\n", true, "/a"},
                      documents_case{"Relative", "XDG_DOCUMENTS_DIR=\"Documents\"\n", false, ""},
                      documents_case{"Unquoted", "XDG_DOCUMENTS_DIR=/srv/docs\n", false, ""},
                      documents_case{"Unterminated", "XDG_DOCUMENTS_DIR=\"/srv/docs\n", false, ""},
                      documents_case{"EscapedCharacters", "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\\\"\n", true,
                                     "/home/u/My \"Docs\\"},
                      documents_case{"OtherVariableNamedLikeHome", "XDG_DOCUMENTS_DIR=\"$HOMEPAGE/x\"\n", false, ""},
                      documents_case{"Binary", std::string("\0\xff\x01XDG_DOCUMENTS_DIR\n\0", 22), false, ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// GoogleTest makes a new fixture for each test, so each one starts with its own temporary
// directory. root refers into temp and must stay declared after it. A failed assertion in SetUp
// keeps the test body from running.
class PosixFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp.made()); }
    temp_home temp;
    const std::string& root = temp.root;
};

TEST_F(PosixFiles, AttributesFollowTheModeForEveryUser) {
    const std::string file = root + "/file";
    write_file(file, "x");
    EXPECT_EQ(GetFileAttributesA((root + "\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA(root.c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA((root + "\\file").c_str()), FILE_ATTRIBUTE_NORMAL);
    // No write bit for anyone makes the file read-only. The mode bits decide, not whether this
    // process could write, so the result is the same when the tests run as root.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), FILE_ATTRIBUTE_READONLY);
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);
    EXPECT_EQ(GetFileAttributesA(file.c_str()), FILE_ATTRIBUTE_NORMAL) << "one write bit is enough";
    // The link's target is relative, so it resolves against the link's own directory, which is
    // root.
    ASSERT_EQ(symlink("file", (root + "/link").c_str()), 0);
    EXPECT_EQ(GetFileAttributesA((root + "/link").c_str()), FILE_ATTRIBUTE_NORMAL) << "links are followed";
    // A directory without write bits carries both flags. This comes last because an ordinary user
    // can create nothing more in root afterwards.
    ASSERT_EQ(chmod(root.c_str(), 0555), 0);
    EXPECT_EQ(GetFileAttributesA(root.c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
}

TEST_F(PosixFiles, CreateDirectoryMakesOnlyTheLastComponent) {
    EXPECT_NE(CreateDirectoryA((root + "\\made").c_str(), nullptr), 0);
    EXPECT_EQ(GetFileAttributesA((root + "/made").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(CreateDirectoryA((root + "/made").c_str(), nullptr), 0) << "already there";
    // A missing parent makes the call fail, and the check after it shows that the parent was not
    // created on the way.
    EXPECT_EQ(CreateDirectoryA((root + "/no/such").c_str(), nullptr), 0);
    EXPECT_FALSE(path_exists(root + "/no"));
}

TEST_F(PosixFiles, RegistryHasOnlyPersonalUnderShellFolders) {
    const std::string config = root + "/config";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    write_file(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/documents\"\n");
    // Set before any key is opened, so the lookup finds the file written above and not the user's
    // own.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.c_str(), 1), 0);

    HKEY key = nullptr;
    EXPECT_EQ(
        RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", 0, KEY_READ, &key),
        ERROR_FILE_NOT_FOUND);
    // Key paths, like the value names below, match without regard to case, while the parent key
    // alone, tried above, is not found.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\microsoft\\windows\\currentversion\\explorer\\SHELL FOLDERS",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "AppData", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Without a buffer the call succeeds and reports only the size needed: 14 characters of
    // /srv/documents and the terminator make 15.
    ASSERT_EQ(RegQueryValueExA(key, "personal", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 15u) << "the size includes the terminator";
    char buffer[32];
    // Filled with a byte that is not zero, so the terminator compared below must have been written
    // by the call.
    std::memset(buffer, 'x', sizeof buffer);
    // One byte short: the text would fit but its terminator would not, and that is already an
    // error.
    DWORD small = 14;
    EXPECT_EQ(RegQueryValueExA(key, "Personal", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &small),
              ERROR_MORE_DATA);
    DWORD enough = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "Personal", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &enough),
              ERROR_SUCCESS);
    // The length 15 takes in the literal's own terminator, so the comparison covers the zero byte
    // as well as the text.
    EXPECT_EQ(std::string(buffer, 15), std::string("/srv/documents", 15));
    EXPECT_EQ(enough, 15u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    write_file(config + "/user-dirs.dirs", "# no entry\n");
    // Opened again after the file was rewritten, so the result does not depend on whether the
    // entry is read at opening or at the query.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegQueryValueExA(key, "Personal", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    std::string fallback(size, '\0');
    ASSERT_EQ(RegQueryValueExA(key, "Personal", nullptr, nullptr, reinterpret_cast<LPBYTE>(fallback.data()), &size),
              ERROR_SUCCESS);
    // The reported size counts the terminator, which is dropped here so that the last ten
    // characters can be compared with /Documents. What comes before them depends on the user's
    // home and is not checked.
    fallback.resize(size - 1);
    EXPECT_EQ(fallback.substr(fallback.size() - 10), "/Documents");
    RegCloseKey(key);
    unsetenv("XDG_CONFIG_HOME");
}

// Captures what warn writes to standard error for this text and caption (code page 932), with
// meaning beside them unless it is nullptr.
std::string warning_output(const warning& shown) {
    // Whatever the stream still holds goes to the real standard error before descriptor 2 is
    // pointed at the capture file.
    std::fflush(stderr);
    // A writable array, because mkstemp puts the name it chose in place of the X characters.
    char name[] = "/tmp/orthoshim-stderr.XXXXXX";
    const int capture = mkstemp(name);
    const int saved = dup(2);
    dup2(capture, 2);
    warn(shown);
    // Standard error is put back before the file is read, so a failure reported later reaches the
    // terminal and not the capture.
    dup2(saved, 2);
    close(saved);
    close(capture);
    const std::string out = read_file(name);
    unlink(name);
    return out;
}

// The warning only points at the strings' characters; both strings belong to the caller and
// outlive the call.
std::string warning_output(const std::string& text, const std::string& caption, const char* meaning = nullptr) {
    return warning_output(warning{text.c_str(), caption.c_str(), meaning});
}

// Every warning of the program's table, under a UTF-8 locale: its text, its meaning, its caption,
// as the tests' own table has them; 設定保存失敗 says "part-way" only once a call of the run has
// written, not after calls that found nothing to change.
TEST(Warning, EachTextWithItsEnglishMeaningAndCaption) {
    ctype_locale utf8("C.UTF-8");
    REQUIRE_LOCALE(utf8);
    // The two tables are compared index by index below, so they must have the same length.
    ASSERT_EQ(std::size(WARNINGS), std::size(WARNING_TEXTS));
    temp_home temp;
    ASSERT_TRUE(temp.made());
    write_file(temp.file, "[NOCHECK]\r\n.txt=0\r\n");
    const std::string file = temp.file;
    // Forgets what earlier tests in this process wrote, which would otherwise already count as a
    // write of this run.
    reset_run();
    // The order matters: once a call of the run has written, the state before any write is gone.
    for (const run_wrote wrote : {run_wrote::no, run_wrote::yes}) {
        SCOPED_TRACE(wrote == run_wrote::yes ? "after a write" : "after a call that changed nothing");
        // The value the file has already, then, the second time round, a new one.
        const char* value = wrote == run_wrote::yes ? "1" : "0";
        ASSERT_NE(WritePrivateProfileStringA("NOCHECK", ".txt", value, file.c_str()), 0);
        for (std::size_t i = 0; i < std::size(WARNINGS); ++i) {
            EXPECT_EQ(warning_output(WARNINGS[i]), expected_warning_line(WARNING_TEXTS[i].japanese, wrote));
        }
    }
    reset_run();
}

struct warning_locale_case {
    const char* name;
    const char* locale;
    const char* charset;  // what the Japanese text and caption must be in
};

void PrintTo(const warning_locale_case& c, std::ostream* os) { *os << c.name; }

// In the locale's charset where it holds Japanese, else UTF-8; never the code page 932 bytes.
const warning_locale_case WARNING_LOCALES[] = {
    {"C", "C", "UTF-8"},
    {"Posix", "POSIX", "UTF-8"},
    {"Utf8", "C.UTF-8", "UTF-8"},
    {"ShiftJis", "ja_JP.SJIS", "SHIFT_JIS"},
    {"JapaneseUtf8", "ja_JP.UTF-8", "UTF-8"},
};

class WarningCharset : public ::testing::TestWithParam<warning_locale_case> {};

// The expected line is built in UTF-8 and then converted to the case's charset, so one expectation
// serves every locale. warn is given code page 932 bytes in each case, whatever the locale.
TEST_P(WarningCharset, JapaneseTextInTheLocaleCharsetOrUtf8) {
    ctype_locale locale(GetParam().locale);
    REQUIRE_LOCALE(locale);
    const std::string line = warning_output(to_cp932("設定保存失敗"), "aspell-15.dll",
                                            "saving the settings failed part-way; what was written before stays");
    EXPECT_EQ(line, from_utf8(expected_warning_line("設定保存失敗"), GetParam().charset));
    // A caption with Japanese in it is converted the same way.
    EXPECT_EQ(warning_output(to_cp932("orthoshim.ini は読み込み専用です"), to_cp932("表示"),
                             "orthoshim.ini is read-only; nothing was changed"),
              from_utf8("orthoshim-init: orthoshim.ini は読み込み専用です (orthoshim.ini is read-only; "
                        "nothing was changed) [表示]\n",
                        GetParam().charset));
}

INSTANTIATE_TEST_SUITE_P(Locales, WarningCharset, ::testing::ValuesIn(WARNING_LOCALES),
                         [](const ::testing::TestParamInfo<warning_locale_case>& param) {
                             // Test names may hold only letters, digits and underscores, so the
                             // case's name is used and not the locale's, which has dots and
                             // hyphens.
                             return std::string(param.param.name);
                         });

TEST(Warning, NoMeaningLeavesItOutAndBadBytesNeverPass) {
    ctype_locale utf8("C.UTF-8");
    REQUIRE_LOCALE(utf8);
    // Without a meaning the parentheses go too, leaving just the text and the caption in brackets.
    EXPECT_EQ(warning_output(to_cp932("表示"), "x"), "orthoshim-init: 表示 [x]\n");
    // A lone lead byte is no code page 932 text: it is shown as '?', not passed on raw.
    EXPECT_EQ(warning_output("a\x95", "b\x81"), "orthoshim-init: a? [b?]\n");
}

}  // namespace

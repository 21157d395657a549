/*
 * Drives the settings directory logic through the fake services and checks the result, the
 * warnings and the order of calls. resolve_settings_directory() takes the path from HOME, or from
 * the registry value plus \aspell when HOME is unset or empty, and both routes end in a full-name
 * lookup. prepare_settings_directory() reads the attributes and creates an absent directory, and
 * preflight_settings_file() tries a write. Tests script fake() first and act afterwards. That
 * state is global, so each test starts from reset_fake(), through the Location fixture or in its
 * own body.
 */
#include <gtest/gtest.h>

#include "fake_services.h"
#include "platform/warn.h"
#include "settings/location.h"

#include "../common/cp932.h"

namespace {

class Location : public ::testing::Test {
protected:
    void SetUp() override { reset_fake(); }
};

// cp932 decides whether a byte such as 0x95 counts as a lead byte, so the same value can trim
// differently.
struct trim_case {
    const char* name;
    std::string value;
    bool cp932;
    std::string expected;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes.
void PrintTo(const trim_case& c, std::ostream* os) { *os << c.name; }

class Trimming : public ::testing::TestWithParam<trim_case> {};

// A 5C byte is a backslash only if it isn't the second half of a double-byte character, which the
// last byte alone can't tell. With lead bytes on, 95 5C 5C keeps the pair 95 5C and loses the
// final byte. With them off, both 5C bytes go and the text ends at 95.
TEST_P(Trimming, RemovesOnlyTrailingBackslashCharacters) {
    reset_fake();
    fake().cp932 = GetParam().cp932;
    std::string value = GetParam().value;
    trim_trailing_backslashes(value);
    EXPECT_EQ(value, GetParam().expected);
}

// 表 is 95 5C in code page 932: its second byte is the backslash byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trimming,
    ::testing::Values(trim_case{"TrailingBackslashes", "C:\\home\\me\\\\", false, "C:\\home\\me"},
                      trim_case{"NoBackslash", "C:\\home\\me", false, "C:\\home\\me"},
                      trim_case{"DriveRoot", "C:\\", false, "C:"}, trim_case{"OnlyBackslashes", "\\\\\\", false, ""},
                      trim_case{"Empty", "", false, ""},
                      trim_case{"DoubleByteEndingIn5C", "C:\\\x95\x5c", true, "C:\\\x95\x5c"},
                      trim_case{"DoubleByteThenBackslashes", "C:\\\x95\x5c\\\\", true, "C:\\\x95\x5c"},
                      trim_case{"SameBytesWithoutLeadBytes", "C:\\\x95\x5c\\", false, "C:\\\x95"},
                      trim_case{"LoneLeadByteAtEnd", "C:\\\x95", true, "C:\\\x95"},
                      trim_case{"LeadByteBeforeBackslashes", "\x95\\\\", true, "\x95\\"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(Location, HomeIsTheDirectoryWithoutSubdirectoryAndWithoutRegistry) {
    fake().environment["HOME"] = "C:\\home\\me\\";
    // The leftover text shows that the result replaces the string instead of being appended to it.
    std::string path = "stale";
    ASSERT_TRUE(resolve_settings_directory(path));
    EXPECT_EQ(path, "C:\\home\\me");
    // The backslash is trimmed before the lookup. The first call, with size 1, learns that 11
    // bytes are needed for 10 characters and a terminator; the second fetches the name. A registry
    // call in this list would fail the test.
    EXPECT_EQ(fake().calls,
              (std::vector<std::string>{"read_environment_variable HOME", "GetFullPathNameA C:\\home\\me 1",
                                        "GetFullPathNameA C:\\home\\me 11"}));
}

// José reaches code page 932 as its best fit, Jose: another folder's name.
TEST_F(Location, HomeWithoutAnExactAnsiFormIsRefusedBeforeAnythingElse) {
    fake().environment["HOME"] = "C:\\Users\\Jose";
    fake().inexact_variables = {"HOME"};
    // A usable registry value is present, so a fallback to it would succeed and be caught here.
    fake().personal = "C:\\Docs";
    std::string path;
    EXPECT_FALSE(resolve_settings_directory(path));
    ASSERT_EQ(fake().messages.size(), 1u);
    EXPECT_EQ(fake().messages[0].text, to_cp932("マイドキュメントが読み取り専用です"));
    EXPECT_EQ(fake().messages[0].caption, CAPTION_LIBRARY);
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"read_environment_variable HOME", "warn"}));
}

TEST_F(Location, HomeWithDoubleByteCharacterEndingIn5CKeepsIt) {
    fake().cp932 = true;
    fake().environment["HOME"] = "C:\\\x95\x5c\\";
    std::string path;
    ASSERT_TRUE(resolve_settings_directory(path));
    EXPECT_EQ(path, "C:\\\x95\x5c");
}

TEST_F(Location, EmptyHomeTakesTheRegistryRoute) {
    fake().environment["HOME"] = "";
    fake().personal = std::string("D:\\Docs\\", 9);  // with its terminator, as REG_SZ stores it
    std::string path;
    ASSERT_TRUE(resolve_settings_directory(path));
    EXPECT_EQ(path, "D:\\Docs\\aspell");
    // calls[0] is the HOME read. The fake logs the options, 0, and the access mask, 131097, in
    // decimal.
    EXPECT_EQ(fake().calls[1], "RegOpenKeyExA HKCU " + std::string(SHELL_FOLDERS_KEY) + " 0 131097");
    // The two full-name calls come after this one, so the key is closed before the lookup starts.
    EXPECT_EQ(fake().calls[fake().calls.size() - 3], "RegCloseKey");
    EXPECT_EQ(fake().calls.back(), "GetFullPathNameA D:\\Docs\\aspell 15");
    EXPECT_EQ(fake().open_keys, 0);
    EXPECT_TRUE(fake().messages.empty());
}

struct registry_value_case {
    const char* name;
    std::string stored;
    bool cp932;
    std::string expected;
};

void PrintTo(const registry_value_case& c, std::ostream* os) { *os << c.name; }

class RegistryValue : public ::testing::TestWithParam<registry_value_case> {};

// HOME is unset after the reset, so the registry route is taken. The value ends at its first zero
// byte or at its stored size, whichever comes first: C:\A, a zero and junk give C:\A\aspell.
// Trailing backslashes go before \aspell is added, so the joined path has a single separator.
TEST_P(RegistryValue, IsReadWithinItsBufferAndGetsAspell) {
    reset_fake();
    fake().cp932 = GetParam().cp932;
    fake().personal = GetParam().stored;
    std::string path;
    ASSERT_TRUE(resolve_settings_directory(path));
    EXPECT_EQ(path, GetParam().expected);
    EXPECT_EQ(fake().open_keys, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryValue,
    ::testing::Values(registry_value_case{"Terminated", std::string("C:\\Docs\0", 8), false, "C:\\Docs\\aspell"},
                      registry_value_case{"StoredWithoutTerminator", "C:\\Docs\\\\", false, "C:\\Docs\\aspell"},
                      registry_value_case{"EmbeddedTerminator", std::string("C:\\A\0junk", 9), false, "C:\\A\\aspell"},
                      registry_value_case{"DoubleByteEndingIn5C", "C:\\\x95\x5c", true, "C:\\\x95\x5c\\aspell"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Empty, or empty once trimmed: "\aspell" alone would be the root of whatever drive is current.
class EmptyDocumentsFolder : public ::testing::TestWithParam<registry_value_case> {};

// The fake's registry calls are all set to succeed, yet nothing is left to build a path from, so
// the outcome is the registry warning. Two backslashes and a terminator, for example, trim to an
// empty string.
TEST_P(EmptyDocumentsFolder, IsAValueThatCannotBeRead) {
    reset_fake();
    fake().personal = GetParam().stored;
    std::string path;
    EXPECT_FALSE(resolve_settings_directory(path));
    ASSERT_EQ(fake().messages.size(), 1u);
    EXPECT_EQ(fake().messages[0].text, to_cp932("レジストリ・キーが取得できませんでした."));
    EXPECT_EQ(fake().messages[0].caption, CAPTION_PRODUCT);
    EXPECT_EQ(fake().calls.back(), "warn");
    EXPECT_EQ(fake().open_keys, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyDocumentsFolder,
                         ::testing::Values(registry_value_case{"SizeZero", "", false, ""},
                                           registry_value_case{"OnlyTheTerminator", std::string("\0", 1), false, ""},
                                           registry_value_case{"OnlyBackslashes", std::string("\\\\\0", 3), false, ""},
                                           registry_value_case{"EmptyBeforeEmbeddedTerminator",
                                                               std::string("\0C:\\Docs", 8), false, ""}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The directory as the file services resolve it, looked up once.
struct full_name_case {
    const char* name;
    std::string home;
    std::string looked_up;  // what GetFullPathNameA is asked
    std::string full;       // what it answers
    std::string expected;
};

void PrintTo(const full_name_case& c, std::ostream* os) { *os << c.name; }

class FullName : public ::testing::TestWithParam<full_name_case> {};

TEST_P(FullName, NamesTheDirectoryWithoutTrailingBackslash) {
    reset_fake();
    fake().environment["HOME"] = GetParam().home;
    // The fake returns a path it has no entry for unchanged, so a wrong question can still give
    // the right answer: for C:\, asking about C: would also end as C:. The check of calls[1] below
    // catches that.
    fake().full_names[GetParam().looked_up] = GetParam().full;
    std::string path;
    ASSERT_TRUE(resolve_settings_directory(path));
    EXPECT_EQ(path, GetParam().expected);
    EXPECT_EQ(fake().calls[1], "GetFullPathNameA " + GetParam().looked_up + " 1");
    EXPECT_TRUE(fake().messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FullName,
                         ::testing::Values(
                             // A drive alone would be its working directory: the root is looked up, then trimmed.
                             full_name_case{"DriveRoot", "C:\\", "C:\\", "C:\\", "C:"},
                             full_name_case{"OnlyBackslashesIsTheCurrentRoot", "\\\\", "\\", "D:\\", "D:"},
                             full_name_case{"TrailingSpaceDropped", "C:\\new \\", "C:\\new ", "C:\\new", "C:\\new"},
                             full_name_case{"TrailingDotsDropped", "C:\\new..", "C:\\new..", "C:\\new", "C:\\new"},
                             full_name_case{"RelativeMadeAbsolute", "me", "me", "D:\\setup\\me", "D:\\setup\\me"},
                             full_name_case{"UncShare", "\\\\server\\share\\", "\\\\server\\share", "\\\\server\\share",
                                            "\\\\server\\share"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The settings file path, directory and "\orthoshim.ini", must stay shorter than the platform's
// limit; what counts is the full name.
struct path_limit_case {
    const char* name;
    std::size_t full_length;  // of the resolved directory
    bool accepted;
};

void PrintTo(const path_limit_case& c, std::ostream* os) { *os << c.name; }

class PathLimit : public ::testing::TestWithParam<path_limit_case> {};

TEST_P(PathLimit, IsCheckedOnTheFullNameBeforeAnythingIsCreated) {
    reset_fake();
    // HOME is a short relative name, so a length check on the unresolved text would wrongly accept
    // the refused cases.
    fake().environment["HOME"] = "me";
    fake().full_names["me"] = "C:\\" + std::string(GetParam().full_length - 3, 'x');
    std::string path;
    EXPECT_EQ(resolve_settings_directory(path), GetParam().accepted);
    if (GetParam().accepted) {
        EXPECT_EQ(path.size(), GetParam().full_length);
        EXPECT_TRUE(fake().messages.empty());
    } else {
        ASSERT_EQ(fake().messages.size(), 1u);
        EXPECT_EQ(fake().messages[0].text, to_cp932("マイドキュメントが読み取り専用です"));
        EXPECT_EQ(fake().messages[0].caption, CAPTION_LIBRARY);
        EXPECT_EQ(fake().calls.back(), "warn");
    }
}

constexpr std::size_t SETTINGS_NAME_LENGTH = 14;  // "\orthoshim.ini"

// With MAX_PATH at 260, a directory of 245 characters gives a file path of 259 and is accepted;
// 246 gives 260 and is refused.
INSTANTIATE_TEST_SUITE_P(Cases, PathLimit,
                         ::testing::Values(path_limit_case{"OneShortOfTheLimit", MAX_PATH - SETTINGS_NAME_LENGTH - 1,
                                                           true},
                                           path_limit_case{"AtTheLimit", MAX_PATH - SETTINGS_NAME_LENGTH, false},
                                           path_limit_case{"FarBeyondTheLimit", 32768, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(Location, UnresolvableFullNameIsADirectoryThatCannotBeNamed) {
    fake().environment["HOME"] = "C:\\home\\me";
    // GetFullPathNameA now returns 0 although HOME itself is set and exact. The warning is the
    // same one as for an inexact HOME or a path that is too long.
    fake().full_name_fails = true;
    std::string path;
    EXPECT_FALSE(resolve_settings_directory(path));
    ASSERT_EQ(fake().messages.size(), 1u);
    EXPECT_EQ(fake().messages[0].text, to_cp932("マイドキュメントが読み取り専用です"));
    EXPECT_EQ(fake().messages[0].caption, CAPTION_LIBRARY);
}

TEST_F(Location, AbsentDirectoryIsCreatedAndRecordedAsAllOnes) {
    DWORD word = 0;
    ASSERT_TRUE(prepare_settings_directory("C:\\Docs\\aspell", word));
    // The word keeps the INVALID_FILE_ATTRIBUTES found before creation; the new directory's
    // attributes don't replace it.
    EXPECT_EQ(word, 0xFFFFFFFFu);
    EXPECT_EQ(fake().calls.back(), "CreateDirectoryA C:\\Docs\\aspell");
}

// True is returned although creation failed, so a caller can't take it to mean that the directory
// exists. The all-ones word tells only that it was absent beforehand.
TEST_F(Location, FailedCreationIsNotReportedHere) {
    fake().create_directory_succeeds = false;
    DWORD word = 0;
    EXPECT_TRUE(prepare_settings_directory("C:\\missing\\aspell", word));
    EXPECT_EQ(word, 0xFFFFFFFFu);
    EXPECT_TRUE(fake().messages.empty());
}

TEST_F(Location, ExistingDirectoryIsUsedAsIsWithItsWord) {
    fake().attributes["C:\\Docs"] = 0x11;
    DWORD word = 0;
    ASSERT_TRUE(prepare_settings_directory("C:\\Docs", word));
    EXPECT_EQ(word, 0x11u);
    // The attribute read is the sole call, so an existing directory is not created again.
    EXPECT_EQ(fake().calls, std::vector<std::string>{"GetFileAttributesA C:\\Docs"});
}

// The probe is an ordinary profile write, not a dry run: when it succeeds, .txt=0 stays in the
// settings file.
TEST_F(Location, ProbeWritesNocheckTxtZero) {
    ASSERT_TRUE(preflight_settings_file("C:\\Docs\\orthoshim.ini", FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(fake().calls.back(), "WritePrivateProfileStringA NOCHECK .txt 0 C:\\Docs\\orthoshim.ini");
    EXPECT_EQ(describe_profile(), "[NOCHECK].txt=0;");
}

TEST_F(Location, FailedProbeInAWritableExistingDirectoryIsNotFatalHere) {
    // Index 0 is the first write, here the probe itself. With a directory word of plain
    // FILE_ATTRIBUTE_DIRECTORY, its failure causes neither a false result nor a warning.
    fake().failing_writes = {0};
    EXPECT_TRUE(preflight_settings_file("C:\\Docs\\orthoshim.ini", FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(fake().messages.empty());
}

}  // namespace

// The private-profile writer: its text edits, then the service on real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/profile_text.h"
#include "platform/services.h"

namespace {

using namespace std::string_view_literals;
namespace fs = std::filesystem;

struct text_case {
    const char* what;
    std::string_view before;
    const char* section;
    const char* key;
    const char* value;
    std::string_view after;  // the text afterwards, when the call can be done
    bool done;
};

constexpr std::string_view three_sections =
    "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n";

constexpr text_case text_cases[] = {
    {"new file", "", "App", "key", "string", "[App]\r\nkey=string\r\n", true},
    {"empty value", "", "App", "key", "", "[App]\r\nkey=\r\n", true},
    {"new section at the end, no blank line", three_sections, "App3", "key5", "string5",
     "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n"
     "[App3]\r\nkey5=string5\r\n", true},
    {"remove a key", three_sections, "App1", "key2", nullptr,
     "[App1]\r\nkey1=string1\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n", true},
    {"remove an absent key", "[App1]\r\nkey1=string1\r\n", "App1", "key2", nullptr,
     "[App1]\r\nkey1=string1\r\n", true},
    {"remove a key of an absent section", "[App1]\r\nkey1=string1\r\n", "App9", "key1", nullptr,
     "[App1]\r\nkey1=string1\r\n", true},
    {"remove a section", three_sections, "App1", nullptr, "ignored",
     "[App2]\r\nkey4=string4\r\n", true},
    {"remove the last section", three_sections, "App2", nullptr, nullptr,
     "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n", true},
    {"remove an absent section", three_sections, "App9", nullptr, nullptr, three_sections, true},
    {"remove the last key, header stays", "[App3]\r\nkey5=string5\r\n", "App3", "key5", nullptr,
     "[App3]\r\n", true},
    {"names without regard to case", "[app]\r\nKEY=1\r\nother=2\r\n", "APP", "key", "3",
     "[app]\r\nkey=3\r\nother=2\r\n", true},
    {"blanks around the key", "[s]\r\n\t new = 5\r\nx=1\r\n", "s", "new", "6",
     "[s]\r\nnew=6\r\nx=1\r\n", true},
    {"value with '=' and the key keeps its place", "[s]\r\na=1\r\nk=x=y\r\nb=2\r\n", "s", "k", "z",
     "[s]\r\na=1\r\nk=z\r\nb=2\r\n", true},
    {"new key after the last key line, before comments and blanks",
     "[a]\r\nx=1\r\n; note\r\n\r\n[b]\r\ny=2\r\n", "a", "z", "3",
     "[a]\r\nx=1\r\nz=3\r\n; note\r\n\r\n[b]\r\ny=2\r\n", true},
    {"new key right after a header with no key", "[a]\r\n; only a note\r\n[b]\r\n", "a", "k", "v",
     "[a]\r\nk=v\r\n; only a note\r\n[b]\r\n", true},
    {"LF file gets LF lines", "[a]\nx=1\n", "b", "y", "2", "[a]\nx=1\n[b]\ny=2\n", true},
    {"CR file gets CR lines", "[a]\rx=1\r", "a", "y", "2", "[a]\rx=1\ry=2\r", true},
    {"the first line break decides", "; c\n[a]\r\nx=1\r\n", "a", "y", "2",
     "; c\n[a]\r\nx=1\r\ny=2\n", true},
    {"no line break at all: CRLF", "; c", "a", "k", "v", "; c\r\n[a]\r\nk=v\r\n", true},
    {"no final line break, new key", "[a]\nx=1", "a", "y", "2", "[a]\nx=1\ny=2\n", true},
    {"no final line break, new section", "[a]\nx=1", "b", "y", "2", "[a]\nx=1\n[b]\ny=2\n", true},
    {"no final line break, replaced key", "[a]\nx=1", "a", "x", "2", "[a]\nx=2", true},
    {"no final line break, removed key", "[a]\nx=1\ny=1", "a", "y", nullptr, "[a]\nx=1\n", true},
    {"text before the first section is no section's",
     "k = 1\r\n\xFF\x81\x40\r\n[a]\r\n", "a", "k", "2", "k = 1\r\n\xFF\x81\x40\r\n[a]\r\nk=2\r\n",
     true},
    {"text before the first section survives removal", "k=1\r\n[a]\r\nk=2\r\n", "a", nullptr,
     nullptr, "k=1\r\n", true},
    {"UTF-8 BOM kept when setting", "\xEF\xBB\xBF[a]\r\nx=1\r\n", "A", "x", "2",
     "\xEF\xBB\xBF[a]\r\nx=2\r\n", true},
    {"UTF-8 BOM kept when removing its section", "\xEF\xBB\xBF[a]\r\nx=1\r\n", "a", nullptr,
     nullptr, "\xEF\xBB\xBF", true},
    {"UTF-8 BOM alone", "\xEF\xBB\xBF", "a", "k", "v", "\xEF\xBB\xBF[a]\r\nk=v\r\n", true},
    {"duplicate sections: set goes to the first",
     "[a]\r\nx=1\r\n[b]\r\ny=1\r\n[A]\r\nz=2\r\n", "a", "z", "9",
     "[a]\r\nx=1\r\nz=9\r\n[b]\r\ny=1\r\n[A]\r\nz=2\r\n", true},
    {"duplicate sections: removal removes all",
     "; top\r\n[a]\r\nx=1\r\n; in a\r\n[b]\r\ny=1\r\n[A]\r\nz=2\r\n\r\n", "a", nullptr, nullptr,
     "; top\r\n[b]\r\ny=1\r\n", true},
    {"blanks inside and around the brackets", "  [ a b ]  ; c\r\nk=1\r\n", "a b", "k", "2",
     "  [ a b ]  ; c\r\nk=2\r\n", true},
    {"header without ']'", "[a \r\nk=1\r\n", "a", "k", "2", "[a \r\nk=2\r\n", true},
    {"lines without '=' are not keys", "[a]\r\nk\r\nk=1\r\n", "a", "k", nullptr, "[a]\r\nk\r\n",
     true},
    {"a key matches only in its own section", "[a]\r\nk=1\r\n[b]\r\n", "b", "k", "2",
     "[a]\r\nk=1\r\n[b]\r\nk=2\r\n", true},
    {"NUL bytes are bytes", "[a]\r\nx=\0\x01\r\n[b\0]\r\nk\0=1\r\n"sv, "b", "k", "2",
     "[a]\r\nx=\0\x01\r\n[b\0]\r\nk\0=1\r\n[b]\r\nk=2\r\n"sv, true},
    {"UTF-16LE BOM refused", "\xFF\xFE[\0a\0]\0"sv, "a", "k", "v", "", false},
    {"UTF-16BE BOM refused", "\xFE\xFF\0[\0a\0]"sv, "a", nullptr, nullptr, "", false},
    {"no section refused", "[a]\r\n", nullptr, "k", "v", "", false},
    // Found by the fuzzer. A key line inserted with the file's first break, a lone CR, ahead of a
    // line of only LF: the two read as one CRLF and the blank line was gone.
    {"fuzzer: lone CR break before an LF line", "[NOCHECK]\r=1\r\n\n[OTHER]\r=4\n", "NOCHECK", ".txt",
     "0", "[NOCHECK]\r=1\r\n.txt=0\r\n\n[OTHER]\r=4\n", true},
    {"fuzzer: entry after a header ended by LF", "[A]\r[B]\n\n", "B", "k", "v", "[A]\r[B]\nk=v\n\n",
     true},
};

TEST(ProfileText, Cases) {
    for (const text_case& c : text_cases) {
        SCOPED_TRACE(c.what);
        std::string after = "stale";
        EXPECT_EQ(apply_profile_call(std::string(c.before), c.section, c.key, c.value, after), c.done);
        if (c.done) {
            EXPECT_EQ(after, c.after);
        }
    }
}

// A fresh directory per test; the file under test is orthoshim.ini in it.
class ProfileFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "profile_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        file = dir / "orthoshim.ini";
    }
    void TearDown() override { fs::remove_all(dir); }

    bool write(const char* section, const char* key, const char* value) {
        return WritePrivateProfileStringA(section, key, value, file.c_str()) != 0;
    }
    // The names in the directory: shows any temporary file left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(dir)) {
            result.push_back(entry.path().filename().string());
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    fs::path dir;
    fs::path file;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using names_list = std::vector<std::string>;

TEST_F(ProfileFile, CreatesAndEditsThroughWindowsPath) {
    // The logic passes Windows-form paths.
    const std::string windows = dir.string() + "\\orthoshim.ini";
    ASSERT_NE(WritePrivateProfileStringA("App", "key", "string", windows.c_str()), 0);
    EXPECT_EQ(read_file(file), "[App]\r\nkey=string\r\n");
    EXPECT_TRUE(write("App", "key2", "x"));
    EXPECT_TRUE(write("Other", "k", "v"));
    EXPECT_TRUE(write("app", "KEY", "new"));
    EXPECT_TRUE(write("Other", nullptr, nullptr));
    EXPECT_EQ(read_file(file), "[App]\r\nKEY=new\r\nkey2=x\r\n");
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, ReadOnlyFileRefusedForEveryUser) {
    const std::string text = "[App]\nkey=old\n";
    write_file(file, text);
    fs::permissions(file, fs::perms(0444));
    EXPECT_FALSE(write("App", "key", "new"));
    EXPECT_FALSE(write("App", nullptr, nullptr));
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0444));
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, PathThatCannotHoldAFileFails) {
    const fs::path missing = dir / "missing" / "orthoshim.ini";
    EXPECT_EQ(WritePrivateProfileStringA("App", "key", "v", missing.c_str()), 0);
    fs::create_directory(file);
    EXPECT_FALSE(write("App", "key", "v"));
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::is_empty(file));
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, FailedWriteLeavesOldFileWhole) {
    const std::string text = "[App]\r\nkey=old\r\n";
    write_file(file, text);
    // A file-size limit stands in for a full disk: the temporary file cannot be written whole.
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 8;
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = write("App", "key", "a value longer than the limit");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, KeepsMode) {
    write_file(file, "[App]\r\n");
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
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_file(dir / "real" / "target.ini"), "[App]\nkey=v\n");

    // A link to a missing file: the file is created where the link points.
    const fs::path dangling = dir / "dangling.ini";
    fs::create_symlink(dir / "real" / "new.ini", dangling);
    ASSERT_NE(WritePrivateProfileStringA("App", "key", "v", dangling.c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(read_file(dir / "real" / "new.ini"), "[App]\r\nkey=v\r\n");
}

TEST_F(ProfileFile, StaleTemporaryFileCleanedUp) {
    write_file(dir / ".orthoshim.ini.Ab3xYz", "left by a crash");
    ASSERT_TRUE(write("App", "key", "v"));
    EXPECT_EQ(read_file(file), "[App]\r\nkey=v\r\n");
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, NothingToChangeWritesNothing) {
    EXPECT_TRUE(write("App", nullptr, nullptr));
    EXPECT_TRUE(write("App", "key", nullptr));
    EXPECT_FALSE(fs::exists(file));

    write_file(file, "[App]\r\nkey=v\r\n");
    struct stat first {};
    ASSERT_EQ(stat(file.c_str(), &first), 0);
    EXPECT_TRUE(write("App", "key", "v"));
    EXPECT_TRUE(write("Other", nullptr, nullptr));
    struct stat second {};
    ASSERT_EQ(stat(file.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);  // not replaced
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

TEST_F(ProfileFile, UnicodeProfileLeftAlone) {
    const std::string text("\xFF\xFE[\0A\0]\0"sv);
    write_file(file, text);
    EXPECT_FALSE(write("A", "key", "v"));
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(names(), names_list{"orthoshim.ini"});
}

}  // namespace

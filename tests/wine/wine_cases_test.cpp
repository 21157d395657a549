// orthoshim-init.exe under Wine: exit status, resulting files and the exact warning box calls.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cp932.h"
#include "expected_defaults.h"
#include "run_program.h"
#include "wine_routes.h"
#include "wine_support.h"

namespace {

constexpr char CAPTION_LIBRARY[] = "aspell-15.dll";
constexpr char CAPTION_PRODUCT[] = "Orthoshim DLL";
constexpr char SHELL_FOLDERS_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

void make_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0777);
    }
    mkdir(path.c_str(), 0777);
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* handle = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(handle)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(handle);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every path under root with its kind and, for files, its bytes and write bits.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    struct stat status {};
    if (lstat(root.c_str(), &status) != 0) {
        return tree;
    }
    if (S_ISDIR(status.st_mode)) {
        tree[root] = "directory";
        for (const std::string& name : entries(root)) {
            for (const auto& item : snapshot(root + "/" + name)) {
                tree.insert(item);
            }
        }
    } else {
        tree[root] = "file mode " + std::to_string(status.st_mode & 0777) + ": " + read_file(root);
    }
    return tree;
}

void expect_no_box(const wine_result& run) {
    EXPECT_TRUE(run.trace_complete) << run.output;
    EXPECT_TRUE(run.boxes.empty()) << "unexpected " << run.boxes.front().function;
}

// One Unicode box with exactly this text and caption, no owner, a warning icon and OK: the texts
// reach Windows as UTF-16, so no ANSI code page can garble them.
void expect_one_box(const wine_result& run, const char* utf8_text, const char* caption) {
    EXPECT_TRUE(run.trace_complete) << run.output;
    ASSERT_EQ(run.boxes.size(), 1u) << run.output;
    const message_box_call& box = run.boxes.front();
    EXPECT_EQ(box.function, "MessageBoxW") << "the code page 932 bytes went to " << box.function;
    EXPECT_EQ(box.wide_text, utf16(utf8_text));
    EXPECT_EQ(box.wide_caption, utf16(caption));
    EXPECT_EQ(box.owner, "00000000");
    EXPECT_EQ(box.type, 0x30u);
}

class WineProgram : public testing::Test {
protected:
    const wine_prefix& prefix = shared_wine_prefix();

    std::string c(const std::string& relative) const { return drive_c(prefix, relative); }

    void set_documents(const std::string& type, const std::string& bytes) const {
        ASSERT_TRUE(set_personal(prefix, type, bytes)) << "regset could not store Personal";
    }
};

// The two locales of the warning tests really differ where it matters: the ANSI code page.
TEST_F(WineProgram, JapaneseLocaleHasCodePage932AndTheOtherOne1252) {
    const std::vector<std::string> query{"reg", "query", "HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage",
                                         "/v", "ACP"};
    std::string japanese;
    std::string english;
    ASSERT_EQ(run_wine_command(prefix, query, &japanese, WINE_LOCALE_JAPANESE), 0) << japanese;
    ASSERT_EQ(run_wine_command(prefix, query, &english, WINE_LOCALE_ENGLISH), 0) << english;
    EXPECT_NE(japanese.find("REG_SZ    932"), std::string::npos) << japanese;
    EXPECT_NE(english.find("REG_SZ    1252"), std::string::npos) << english;
}

// The rows of the shared route table.
class WineRoute : public WineProgram, public testing::WithParamInterface<location_case> {};

TEST_P(WineRoute, WritesTheDefaultsThereAndNothingElse) { expect_route_under_wine(prefix, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Routes, WineRoute, testing::ValuesIn(location_cases_for(TARGET_WINE)), location_case_name);

TEST_F(WineProgram, OtherSectionsStayAndStaleManagedKeysGo) {
    make_directories(c("mixed"));
    write_file(c("mixed/orthoshim.ini"),
               "[OTHER]\r\nkey=value\r\n[COMMON]\r\nold=1\r\n[SEARCH]\r\n26=\"A-Za-z\"\r\n"
               "1=stale\r\n[CHARSET_DIC]\r\nen=latin1\r\n[NOCHECK]\r\n.doc=5\r\n"
               "[CHARSET_ENCODING]\r\nen=1\r\n[LAST]\r\nz=9\r\n");
    const wine_result run = run_program_under_wine(prefix, "C:\\mixed");
    EXPECT_EQ(run.exit_status, 1) << run.output;
    expect_no_box(run);
    EXPECT_EQ(first_difference(read_file(c("mixed/orthoshim.ini")),
                               "[OTHER]\r\nkey=value\r\n[LAST]\r\nz=9\r\n" + expected_managed_text("\r\n")),
              "");
}

TEST_F(WineProgram, RunningTwiceLeavesTheSameFile) {
    make_directories(c("twice"));
    write_file(c("twice/orthoshim.ini"), "[OTHER]\r\nkey=value\r\n");
    const wine_result first = run_program_under_wine(prefix, "C:\\twice");
    const std::string after_first = read_file(c("twice/orthoshim.ini"));
    const wine_result second = run_program_under_wine(prefix, "C:\\twice");
    EXPECT_EQ(first.exit_status, 1) << first.output;
    EXPECT_EQ(second.exit_status, 1) << second.output;
    expect_no_box(first);
    expect_no_box(second);
    EXPECT_EQ(first_difference(after_first, "[OTHER]\r\nkey=value\r\n" + expected_managed_text("\r\n")), "");
    EXPECT_EQ(first_difference(read_file(c("twice/orthoshim.ini")), after_first), "");
}

// A failing run, under a Japanese and an English locale or only the one named: one box with this
// text, exit status 0, nothing under scope changed, and nothing at the top of C:\ or in win.ini.
struct failure_case {
    const char* name;
    const char* scope;     // a folder under C:\ that holds everything of the case
    const char* home;      // HOME (UTF-8), or nullptr for the registry route
    const char* personal;  // Personal for the registry route (ASCII), nullptr to delete the value
    void (*prepare)(const wine_prefix& prefix);
    const char* text;  // UTF-8
    const char* caption;
    const char* locale = nullptr;     // the one locale where the case fails, nullptr for both
    std::size_t settings_length = 0;  // when set, HOME or Personal is lengthened by folders of x's
                                      // until the settings file path has this many characters
    bool prepare_each_run = false;    // prepared again before each locale's run: the Wine processes
                                      // of a run (its desktop) may write the registry back
};

void prepare_read_only_file(const wine_prefix& prefix) {
    make_directories(drive_c(prefix, "ro"));
    write_file(drive_c(prefix, "ro/orthoshim.ini"), "[OTHER]\r\nkey=value\r\n[NOCHECK]\r\n.txt=7\r\n");
    std::string output;
    EXPECT_EQ(run_wine_command(prefix, {"attrib", "+r", "C:\\ro\\orthoshim.ini"}, &output), 0) << output;
    struct stat status {};
    EXPECT_EQ(stat(drive_c(prefix, "ro/orthoshim.ini").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u) << "attrib +r did not make the file read-only";
}

void prepare_directory_named_like_the_file(const wine_prefix& prefix) {
    make_directories(drive_c(prefix, "dirini/orthoshim.ini"));
}

void prepare_file_in_place_of_the_directory(const wine_prefix& prefix) {
    make_directories(drive_c(prefix, "plain"));
    write_file(drive_c(prefix, "plain/settings"), "not a directory\r\n");
}

void prepare_nothing(const wine_prefix&) {}

// A value to expand, as a hand-edited registry may hold: used as stored, it names no folder.
void prepare_expandable_personal(const wine_prefix& prefix) {
    std::string output;
    EXPECT_EQ(run_wine_command(prefix,
                               {"reg", "add", std::string("HKCU\\") + SHELL_FOLDERS_KEY, "/v", "Personal", "/t",
                                "REG_EXPAND_SZ", "/d", "%USERPROFILE%\\Documents", "/f"},
                               &output),
              0)
        << output;
}

void prepare_users_folder(const wine_prefix& prefix) { make_directories(drive_c(prefix, "ansi/Users")); }

// Removes the key after the case stored Personal; the next case that stores it makes it again.
// Absent already is as good: a run before may or may not have written it back.
void prepare_no_shell_folders_key(const wine_prefix& prefix) {
    const std::string key = std::string("HKCU\\") + SHELL_FOLDERS_KEY;
    std::string output;
    run_wine_command(prefix, {"reg", "delete", key, "/f"}, &output);
    EXPECT_NE(run_wine_command(prefix, {"reg", "query", key}, &output), 0) << "the key is still there: " << output;
}

const failure_case FAILURE_CASES[] = {
    {"ReadOnlyFile", "ro", "C:\\ro", nullptr, prepare_read_only_file, "orthoshim.ini は読み込み専用です",
     CAPTION_LIBRARY},
    {"DirectoryNamedOrthoshimIni", "dirini", "C:\\dirini\\", nullptr, prepare_directory_named_like_the_file,
     "orthoshim.ini という名のディレクトリが存在します", CAPTION_LIBRARY},
    {"PlainFileWhereTheDirectoryShouldBe", "plain", "C:\\plain\\settings", nullptr,
     prepare_file_in_place_of_the_directory, "同名のファイルが既に存在します", CAPTION_LIBRARY},
    {"MissingParentOnTheRegistryRoute", "gone", nullptr, "C:\\gone\\docs", prepare_nothing,
     "マイドキュメントが読み取り専用です", CAPTION_LIBRARY},
    {"MissingParentOnTheHomeRoute", "absent", "C:\\absent\\me", nullptr, prepare_nothing,
     "マイドキュメントが読み取り専用です", CAPTION_LIBRARY},
    {"PersonalValueMissing", "unused", nullptr, nullptr, prepare_nothing,
     "レジストリ・キーのサイズが取得できませんでした", CAPTION_PRODUCT},
    {"ShellFoldersKeyMissing", "unused", nullptr, "C:\\unused", prepare_no_shell_folders_key,
     "マイドキュメントを開けませんでした", CAPTION_PRODUCT, nullptr, 0, true},
    // Code page 932 has no é: its best fit would name C:\ansi\Users\Jose.
    {"HomeWithoutAnExactAnsiForm", "ansi", "C:\\ansi\\Users\\José", nullptr, prepare_users_folder,
     "マイドキュメントが読み取り専用です", CAPTION_LIBRARY, WINE_LOCALE_JAPANESE},
    {"HomeWithCharactersCodePage1252Lacks", "ansi", "C:\\ansi\\Users\\Иван", nullptr, prepare_users_folder,
     "マイドキュメントが読み取り専用です", CAPTION_LIBRARY, WINE_LOCALE_ENGLISH},
    {"PersonalToExpand", "unused", nullptr, "C:\\unused", prepare_expandable_personal,
     "マイドキュメントが読み取り専用です", CAPTION_LIBRARY},
    {"PersonalEmpty", "unused", nullptr, "", prepare_nothing, "レジストリ・キーが取得できませんでした.",
     CAPTION_PRODUCT},
    {"PersonalOnlyBackslashes", "unused", nullptr, "\\\\", prepare_nothing, "レジストリ・キーが取得できませんでした.",
     CAPTION_PRODUCT},
    {"SettingsPathOf260Characters", "long", "C:\\long", nullptr, prepare_nothing, "マイドキュメントが読み取り専用です",
     CAPTION_LIBRARY, nullptr, 260},
    {"SettingsPathOf32768Characters", "huge", nullptr, "C:\\huge", prepare_nothing,
     "マイドキュメントが読み取り専用です", CAPTION_LIBRARY, nullptr, 32768},
};

constexpr std::size_t SETTINGS_NAME_LENGTH = 14;  // "\orthoshim.ini"
constexpr std::size_t ASPELL_FOLDER_LENGTH = 7;   // "\aspell"

// base followed by folders of x's (200 at most each) up to length characters in all.
std::string lengthened(std::string base, std::size_t length) {
    while (base.size() < length) {
        std::size_t folder = std::min<std::size_t>(length - base.size() - 1, 200);
        if (length - base.size() - 1 - folder == 1) --folder;  // never leave room for "\" alone
        base += "\\" + std::string(folder, 'x');
    }
    return base;
}

// A Unix path for a C:\ path of prefix.
std::string unix_path_of(const wine_prefix& prefix, const std::string& windows) {
    std::string relative = windows.substr(3);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return drive_c(prefix, relative);
}

// Stores a Personal value too long for a command line, through a registry file.
void import_personal(const wine_prefix& prefix, const std::string& value) {
    std::string escaped;
    for (const char ch : value) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    const std::string file = prefix.cwd + "/personal.reg";
    write_file(file, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\" + std::string(SHELL_FOLDERS_KEY) +
                         "]\r\n"
                         "\"Personal\"=\"" +
                         escaped + "\"\r\n");
    std::string output;
    ASSERT_EQ(run_wine_command(prefix, {"reg", "import", "personal.reg"}, &output), 0) << output;
    std::remove(file.c_str());
}

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const failure_case& failure, std::ostream* out) { *out << failure.name; }

class WineFailure : public WineProgram, public testing::WithParamInterface<failure_case> {};

TEST_P(WineFailure, ShowsOneWarningExitsZeroAndChangesNothing) {
    const failure_case& failure = GetParam();
    std::string home = failure.home != nullptr ? failure.home : "";
    if (failure.home != nullptr && failure.settings_length != 0) {
        home = lengthened(home, failure.settings_length - SETTINGS_NAME_LENGTH);
        // Every folder but the last exists: only the length stands in the way.
        make_directories(unix_path_of(prefix, home.substr(0, home.rfind('\\'))));
    }
    if (failure.home == nullptr) {
        if (failure.settings_length != 0) {
            import_personal(prefix, lengthened(failure.personal,
                                               failure.settings_length - SETTINGS_NAME_LENGTH - ASPELL_FOLDER_LENGTH));
        } else if (failure.personal != nullptr) {
            set_documents("sz", failure.personal);
        } else {
            set_documents("delete", "");
        }
    }
    failure.prepare(prefix);
    const std::map<std::string, std::string> before = snapshot(c(failure.scope));
    const std::string outside = outside_state(prefix);
    bool prepared = true;
    for (const char* locale : {WINE_LOCALE_JAPANESE, WINE_LOCALE_ENGLISH}) {
        if (failure.locale != nullptr && std::string(failure.locale) != locale) continue;
        SCOPED_TRACE(locale);
        if (!prepared) failure.prepare(prefix);
        prepared = !failure.prepare_each_run;
        const wine_result run = run_program_under_wine(prefix, home, locale);
        EXPECT_EQ(run.exit_status, 0) << run.output;
        expect_one_box(run, failure.text, failure.caption);
        EXPECT_EQ(snapshot(c(failure.scope)), before);
        EXPECT_EQ(outside_state(prefix), outside);
    }
}

// One character short of the limit: written as any other path.
TEST_F(WineProgram, SettingsPathOf259CharactersIsWritten) {
    const std::string home = lengthened("C:\\limit", 259 - SETTINGS_NAME_LENGTH);
    make_directories(unix_path_of(prefix, home));
    const std::string outside = outside_state(prefix);
    const wine_result run = run_program_under_wine(prefix, home);
    EXPECT_EQ(run.exit_status, 1) << run.output;
    expect_no_box(run);
    bool readable = false;
    EXPECT_EQ(first_difference(read_file(unix_path_of(prefix, home + "\\orthoshim.ini"), &readable),
                               expected_managed_text("\r\n")),
              "");
    EXPECT_TRUE(readable);
    EXPECT_EQ(outside_state(prefix), outside);
}

INSTANTIATE_TEST_SUITE_P(Cases, WineFailure, testing::ValuesIn(FAILURE_CASES),
                         [](const testing::TestParamInfo<failure_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

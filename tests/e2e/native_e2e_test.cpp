// The built program, run in temporary directories with a controlled environment.
#include <gtest/gtest.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../common/cp932.h"
#include "../common/expected_defaults.h"
#include "../common/location_cases.h"
#include "../common/run_program.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "../common/warning_lines.h"
#include "../common/where_answers.h"

namespace {

const std::string DEFAULTS = expected_managed_text();

class NativeProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp.made()); }

    // Runs the program under LC_ALL=C.UTF-8 unless env names a locale of its own.
    program_result run(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {ORTHOSHIM_INIT};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
        bool locale_given = false;
        for (const std::string& entry : env) {
            locale_given = locale_given || entry.rfind("LC_", 0) == 0 || entry.rfind("LANG", 0) == 0;
        }
        if (!locale_given) environment.push_back("LC_ALL=C.UTF-8");
        environment.insert(environment.end(), env.begin(), env.end());
        return run_program(argv, environment, root);
    }
    program_result run_home(const std::vector<std::string>& args = {}) { return run({"HOME=" + home}, args); }

    void expect_success(const program_result& result, const std::string& file, const std::string& content) {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(file), content);
    }
    void expect_warning(const program_result& result, const std::string& utf8_text) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, expected_warning_line(utf8_text));
        EXPECT_EQ(result.out, "");
    }

    temp_home temp;
    const std::string& root = temp.root;
    const std::string& home = temp.home;
};

TEST_F(NativeProgram, OtherSectionsKeptByteForByteAndStaleManagedKeysGone) {
    const std::string file = home + "/orthoshim.ini";
    const std::string other = "; user notes\r\n[OTHER]\r\nkey = value \r\n\r\n";
    const std::string tail = "[Last]\r\nx=1\r\n";
    write_file(file, other + "[COMMON]\r\nold=1\r\n[nocheck]\r\n.doc=5\r\n[SEARCH]\r\n26=stale\r\n" +
                         "[CHARSET_DIC]\r\na=b\r\n[CHARSET_ENCODING]\r\nc=d\r\n" + tail);
    expect_success(run_home(), file, other + tail + DEFAULTS);
}

TEST_F(NativeProgram, RunningTwiceGivesTheSameFile) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[OTHER]\nk=v\n");
    expect_success(run_home(), file, "[OTHER]\nk=v\n" + expected_managed_text("\n"));
    expect_success(run_home(), file, "[OTHER]\nk=v\n" + expected_managed_text("\n"));
}

TEST_F(NativeProgram, PlainFileAtTheDirectoryPath) {
    write_file(root + "/plain", "not a directory");
    expect_warning(run({"HOME=" + root + "/plain"}), "同名のファイルが既に存在します");
    EXPECT_EQ(read_file(root + "/plain"), "not a directory");
}

TEST_F(NativeProgram, DirectoryNamedLikeTheFile) {
    ASSERT_EQ(mkdir((home + "/orthoshim.ini").c_str(), 0755), 0);
    expect_warning(run_home(), "orthoshim.ini という名のディレクトリが存在します");
}

TEST_F(NativeProgram, ReadOnlyFileIsLeftByteForByte) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[NOCHECK]\r\n.txt=7\r\n");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    expect_warning(run_home(), "orthoshim.ini は読み込み専用です");
    EXPECT_EQ(read_file(file), "[NOCHECK]\r\n.txt=7\r\n");
}

TEST_F(NativeProgram, MissingParentDirectory) {
    const std::string missing = root + "/missing/child";
    expect_warning(run({"HOME=" + missing}), "マイドキュメントが読み取り専用です");
    EXPECT_FALSE(path_exists(root + "/missing"));
}

// Every path under root with its kind, mode, modification and status-change times (to the
// nanosecond, where the file system keeps them) and, for files, its bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    const program_result listing = run_program({"/usr/bin/find", root, "-printf", "%p %y %m %T@ %C@\\n"}, {"LC_ALL=C"});
    for (std::size_t start = 0; start < listing.out.size();) {
        const std::size_t end = listing.out.find('\n', start);
        const std::string line = listing.out.substr(start, end - start);
        const std::string path = line.substr(0, line.find(' '));
        tree[path] = line + (line.find(" f ") != std::string::npos ? ": " + read_file(path) : "");
        start = end + 1;
    }
    return tree;
}

// A command line with any argument only prints: the settings file is neither read nor written.
struct options_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* out_starts;  // the start of standard output
    const char* err_starts;  // the start of standard error
};

void PrintTo(const options_case& c, std::ostream* os) { *os << c.name; }

#define USAGE_LINES                                    \
    "Usage: orthoshim-init [--keep-copy]\n"            \
    "       orthoshim-init -n | --dry-run | --where\n" \
    "       orthoshim-init -h | --help | --version\n"

const options_case OPTIONS_CASES[] = {
    {"Help", {"--help"}, USAGE_LINES "\n", ""},
    {"ShortHelp", {"-h"}, USAGE_LINES "\n", ""},
    {"Version", {"--version"}, "orthoshim-init " ORTHOSHIM_PROJECT_VERSION "\n", ""},
    {"VersionTwice", {"--version", "--version"}, "orthoshim-init " ORTHOSHIM_PROJECT_VERSION "\n", ""},
    {"HelpAndVersion", {"--version", "-h"}, "Usage: orthoshim-init", ""},
    {"HelpAndKeepCopy", {"--keep-copy", "--help"}, "Usage: orthoshim-init", ""},
    {"Where", {"--where"}, "/", ""},
    {"DryRun", {"--dry-run"}, "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ ", ""},
    {"ShortDryRunTwice", {"-n", "--dry-run"}, "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ ", ""},
    {"DryRunAndKeepCopy",
     {"--dry-run", "--keep-copy"},
     "",
     "orthoshim-init: '--dry-run' and '--keep-copy' cannot be combined\n" USAGE_LINES},
    {"KeepCopyAndDryRun", {"--keep-copy", "-n"}, "", "orthoshim-init: '--keep-copy' and '-n' cannot be combined\n"},
    {"WhereAndDryRun", {"--where", "--dry-run"}, "", "orthoshim-init: '--where' and '--dry-run' cannot be combined\n"},
    {"KeepCopyAndVersion",
     {"--keep-copy", "--version"},
     "",
     "orthoshim-init: '--keep-copy' and '--version' cannot be combined\n"},
    {"KeepCopyAndUnknown", {"--keep-copy", "--keep"}, "", "orthoshim-init: unknown argument '--keep'\n"},
    {"StrayWord", {"reset"}, "", "orthoshim-init: unknown argument 'reset'\n" USAGE_LINES},
    {"WindowsPath", {"C:\\elsewhere"}, "", "orthoshim-init: unknown argument 'C:\\elsewhere'\n"},
    {"UnknownAfterHelp", {"--help", "--reset"}, "", "orthoshim-init: unknown argument '--reset'\n"},
    {"EmptyArgument", {""}, "", "orthoshim-init: unknown argument ''\n"},
    {"DoubleDash", {"--"}, "", "orthoshim-init: unknown argument '--'\n"},
    {"HelpWithValue", {"--help=all"}, "", "orthoshim-init: unknown argument '--help=all'\n"},
};

class CommandLine : public NativeProgram, public ::testing::WithParamInterface<options_case> {
protected:
    void expect_only_printed(const program_result& result) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out.rfind(GetParam().out_starts, 0), 0u) << result.out;
        EXPECT_EQ(result.err.rfind(GetParam().err_starts, 0), 0u) << result.err;
        EXPECT_TRUE(result.out.empty() || result.err.empty()) << "both help and an error";
    }
};

TEST_P(CommandLine, PrintsExitsZeroAndLeavesTheFileByteForByte) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[COMMON]\r\nuser=mine\r\n[SEARCH]\r\n1=\"x\"\r\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const auto before = snapshot(root);
    expect_only_printed(run_home(GetParam().arguments));
    EXPECT_EQ(snapshot(root), before);
}

TEST_P(CommandLine, CreatesNeitherTheFileNorItsDirectory) {
    const std::string documents = root + "/Documents";
    ASSERT_EQ(mkdir(documents.c_str(), 0755), 0);
    write_file(home + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents + "\"\n");
    const auto before = snapshot(root);
    expect_only_printed(run({"HOME=" + root + "/new-home"}, GetParam().arguments));
    expect_only_printed(run({"HOME=", "XDG_CONFIG_HOME=" + home}, GetParam().arguments));
    EXPECT_EQ(snapshot(root), before);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine, ::testing::ValuesIn(OPTIONS_CASES),
                         [](const ::testing::TestParamInfo<options_case>& param) {
                             return std::string(param.param.name);
                         });

// An answer standard output cannot take is said on standard error, as the Unix tools say it; the
// exit status stays that of a run that did nothing, and nothing is written.
struct output_error_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* redirection;  // of standard output, as a shell writes it
    const char* reason;
};

void PrintTo(const output_error_case& c, std::ostream* os) { *os << c.name; }

const output_error_case OUTPUT_ERROR_CASES[] = {
    {"HelpToAFullDisk", {"--help"}, ">/dev/full", "No space left on device"},
    {"HelpToAClosedOutput", {"-h"}, ">&-", "Bad file descriptor"},
    {"VersionToAFullDisk", {"--version"}, ">/dev/full", "No space left on device"},
    {"VersionToAClosedOutput", {"--version"}, ">&-", "Bad file descriptor"},
    {"WhereToAFullDisk", {"--where"}, ">/dev/full", "No space left on device"},
    {"WhereToAClosedOutput", {"--where"}, ">&-", "Bad file descriptor"},
    {"DryRunToAFullDisk", {"--dry-run"}, ">/dev/full", "No space left on device"},
    {"DryRunToAClosedOutput", {"-n"}, ">&-", "Bad file descriptor"},
};

class OutputError : public NativeProgram, public ::testing::WithParamInterface<output_error_case> {};

TEST_P(OutputError, IsSaidOnStandardErrorAndTheStatusStaysZero) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[COMMON]\r\nuser=mine\r\n");
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + GetParam().redirection,
                                     ORTHOSHIM_INIT};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const auto before = snapshot(root);
    const program_result result = run_program(argv, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=" + home}, root);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, std::string("orthoshim-init: write error: ") + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, OutputError, ::testing::ValuesIn(OUTPUT_ERROR_CASES),
                         [](const ::testing::TestParamInfo<output_error_case>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(NativeProgram, HelpSaysWhereTheFileGoesAndWhatTheExitStatusMeans) {
    const program_result result = run_home({"--help"});
    for (const char* needed :
         {"$HOME/orthoshim.ini", "aspell/orthoshim.ini", "XDG_DOCUMENTS_DIR", "COMMON, NOCHECK, CHARSET_DIC",
          "Exit status", "\n  1  ", "\n  0  ", "\n      --keep-copy  ", "orthoshim.ini.before-reset",
          "\n  -n, --dry-run    ", "unified diff", "\n      --where      "}) {
        EXPECT_NE(result.out.find(needed), std::string::npos) << needed;
    }
    // It fits an 80-column terminal: no line reaches the last column, where a terminal wraps.
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 80u) << line;
    }
}

// The warning under each kind of locale a user has: readable, in English too, never raw CP932.
struct locale_case {
    const char* name;
    std::vector<std::string> environment;  // the locale variables of the run
    const char* needs;                     // the locale that must be installed, or nullptr
    const char* charset;                   // of the expected line
};

void PrintTo(const locale_case& c, std::ostream* os) { *os << c.name; }

const locale_case LOCALE_CASES[] = {
    {"NoLocaleVariables", {"LANGUAGE="}, nullptr, "UTF-8"},
    {"CLocale", {"LC_ALL=C"}, nullptr, "UTF-8"},
    {"Utf8", {"LANG=C.UTF-8"}, "C.UTF-8", "UTF-8"},
    {"JapaneseShiftJis", {"LANG=ja_JP.SJIS"}, "ja_JP.SJIS", "SHIFT_JIS"},
    {"JapaneseUtf8", {"LC_CTYPE=ja_JP.UTF-8", "LC_MESSAGES=C"}, "ja_JP.UTF-8", "UTF-8"},
};

class WarningLocale : public NativeProgram, public ::testing::WithParamInterface<locale_case> {};

TEST_P(WarningLocale, OneReadableLineWithTheEnglishMeaning) {
    if (const char* needs = GetParam().needs) {
        const locale_t installed = newlocale(LC_CTYPE_MASK, needs, static_cast<locale_t>(0));
        if (installed == static_cast<locale_t>(0)) {
            SKIP_OR_FAIL_UNDER_CI("the locale " << needs << " is not installed (tools/setup makes it)");
        }
        freelocale(installed);
    }
    std::vector<std::string> environment = GetParam().environment;
    environment.push_back("HOME=" + root + "/missing/child");
    const program_result result = run(environment);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, from_utf8(expected_warning_line("マイドキュメントが読み取り専用です"), GetParam().charset));
}

INSTANTIATE_TEST_SUITE_P(Locales, WarningLocale, ::testing::ValuesIn(LOCALE_CASES),
                         [](const ::testing::TestParamInfo<locale_case>& param) {
                             return std::string(param.param.name);
                         });

// Every name below root, '/'-separated, relative to it.
std::set<std::string> tree_below(const std::string& root) {
    std::set<std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        tree.insert(entry.path().lexically_relative(root).string());
    }
    return tree;
}

// A UTF-16LE file's text after its FF FE mark, in charset; other files' bytes as they are.
std::string decoded(const std::string& bytes, const char* charset) {
    return bytes.compare(0, 2, "\xFF\xFE") == 0 ? converted(bytes.substr(2), "UTF-16LE", charset) : bytes;
}

// A starting file for --dry-run, and what the run that follows it must say.
struct dry_run_case {
    const char* name;
    const char* home;  // HOME below the test's root; made unless the run is to make it
    bool make_home;
    const char* start;       // the file's bytes before, or nullptr for none
    std::size_t start_size;  // of start, which may hold NUL bytes
    mode_t mode;
    bool run_first;       // a real run first: the file is in its default state
    const char* warning;  // the warning of the dry run and of the run, or nullptr
    bool empty_diff;
    const char* locale = nullptr;  // of the runs, with its charset; C.UTF-8 when nullptr
    const char* charset = "UTF-8";
};

void PrintTo(const dry_run_case& c, std::ostream* os) { *os << c.name; }

#define BYTES(text) text, sizeof text - 1

const char HAND_EDITED_CRLF[] =
    "; my notes\r\n[OTHER]\r\nkey = value \r\n\r\n[COMMON]\r\nold=1\r\n[nocheck]\r\n.doc=5\r\n; kept\r\n"
    "[SEARCH]\r\n26=stale\r\n17=\"A-Za-z\"\r\n[Last]\r\nx=1\r\n[common]\r\nagain=2\r\n";
const char HAND_EDITED_LF[] = "[OTHER]\nk=v\n[SEARCH]\n1=\"x\"\n26=stale\n[CHARSET_DIC]\na=b\n[Tail]\nz=\n";
// "[OTHER]\r\nk=日本\r\n[COMMON]\r\nx=1\r\n" in UTF-16LE after its mark.
const char UTF16[] =
    "\xFF\xFE[\0O\0T\0H\0E\0R\0]\0\r\0\n\0k\0=\0\xE5\x65\x2C\x67\r\0\n\0[\0C\0O\0M\0M\0O\0N\0]\0\r\0\n\0"
    "x\0=\0"
    "1\0\r\0\n\0";

const dry_run_case DRY_RUN_CASES[] = {
    {"MissingFile", "home", true, nullptr, 0, 0, false, nullptr, false},
    {"MissingDirectory", "home/new", false, nullptr, 0, 0, false, nullptr, false},
    {"DefaultAlready", "home", true, BYTES("[OTHER]\r\nk=v\r\n"), 0644, true, nullptr, true},
    {"HandEditedCrlf", "home", true, BYTES(HAND_EDITED_CRLF), 0640, false, nullptr, false},
    {"HandEditedLf", "home", true, BYTES(HAND_EDITED_LF), 0600, false, nullptr, false},
    {"NoFinalLineBreak", "home", true, BYTES("[OTHER]\r\nk=v"), 0644, false, nullptr, false},
    {"ManagedSectionsOnly", "home", true, BYTES("[NOCHECK]\n.txt=1\n"), 0644, false, nullptr, false},
    {"Utf16", "home", true, BYTES(UTF16), 0644, false, nullptr, false},
    {"Utf16InAShiftJisLocale", "home", true, BYTES(UTF16), 0644, false, nullptr, false, "ja_JP.SJIS", "SHIFT_JIS"},
    {"ReadOnly", "home", true, BYTES("[NOCHECK]\r\n.txt=7\r\n"), 0444, false, "orthoshim.ini は読み込み専用です", true},
    {"MissingParent", "missing/child", false, nullptr, 0, 0, false, "マイドキュメントが読み取り専用です", true},
};

class DryRun : public NativeProgram, public ::testing::WithParamInterface<dry_run_case> {};

// The diff, applied by patch to the starting file (its decoded text for UTF-16), gives exactly
// what the real run then writes, and the dry run leaves every byte, name, mode and time as it was.
TEST_P(DryRun, DiffAppliedByPatchIsTheRunsFileAndNothingChanged) {
    REQUIRE_OR_SKIP(access("/usr/bin/patch", X_OK) == 0, "patch is missing (tools/setup installs it)");
    const dry_run_case& c = GetParam();
    const std::string directory = root + "/" + c.home;
    const std::string file = directory + "/orthoshim.ini";
    std::vector<std::string> environment = {"HOME=" + directory};
    if (c.locale != nullptr) {
        const locale_t installed = newlocale(LC_CTYPE_MASK, c.locale, static_cast<locale_t>(0));
        if (installed == static_cast<locale_t>(0)) {
            SKIP_OR_FAIL_UNDER_CI("the locale " << c.locale << " is not installed (tools/setup makes it)");
        }
        freelocale(installed);
        environment.push_back(std::string("LC_ALL=") + c.locale);
    }
    if (c.make_home && directory != home) {
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    }
    const std::string start = c.start != nullptr ? std::string(c.start, c.start_size) : "";
    if (c.start != nullptr) {
        write_file(file, start);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    }
    if (c.run_first) {
        ASSERT_EQ(run(environment).exit_status, 1);
    }
    const std::string before_run = read_file(file);

    const auto before = snapshot(root);
    const program_result dry = run(environment, {"--dry-run"});
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(dry.exit_status, 0);
    EXPECT_EQ(dry.err, c.warning != nullptr ? expected_warning_line(c.warning) : "");
    if (c.empty_diff) {
        EXPECT_EQ(dry.out, "");
    } else {
        EXPECT_EQ(dry.out.rfind("--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ -", 0), 0u) << dry.out;
    }

    const std::string scratch = root + "/patched";
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    if (c.start != nullptr) write_file(scratch + "/orthoshim.ini", decoded(before_run, c.charset));
    if (!dry.out.empty()) {
        write_file(scratch + "/changes.diff", dry.out);
        const program_result patched = run_program(
            {"/usr/bin/patch", "--silent", "--batch", "-d", scratch, "-i", scratch + "/changes.diff"}, {"LC_ALL=C"});
        ASSERT_EQ(patched.exit_status, 0) << patched.out << patched.err << dry.out;
    }

    const program_result real = run(environment);
    EXPECT_EQ(real.err, dry.err);
    EXPECT_EQ(real.exit_status, c.warning != nullptr ? 0 : 1);
    EXPECT_EQ(decoded(read_file(file), c.charset), read_file(scratch + "/orthoshim.ini"));
    if (c.warning != nullptr) {
        EXPECT_EQ(read_file(file), before_run);
    }
}

INSTANTIATE_TEST_SUITE_P(StartingFiles, DryRun, ::testing::ValuesIn(DRY_RUN_CASES),
                         [](const ::testing::TestParamInfo<dry_run_case>& param) {
                             return std::string(param.param.name);
                         });

// Where a run stops at a check before any write, the dry run stops there with the same warning,
// prints no diff and changes nothing.
struct blocked_case {
    const char* name;
    const char* warning;
    std::string (*set_up)(const std::string& root);  // makes what is in the way; returns HOME
};

void PrintTo(const blocked_case& c, std::ostream* os) { *os << c.name; }

const blocked_case BLOCKED_CASES[] = {
    {"PlainFileAtTheDirectoryPath", "同名のファイルが既に存在します",
     [](const std::string& root) {
         write_file(root + "/plain", "not a directory");
         return root + "/plain";
     }},
    {"DirectoryNamedLikeTheFile", "orthoshim.ini という名のディレクトリが存在します",
     [](const std::string& root) {
         mkdir((root + "/home/orthoshim.ini").c_str(), 0755);
         return root + "/home";
     }},
};

class DryRunBlocked : public NativeProgram, public ::testing::WithParamInterface<blocked_case> {};

TEST_P(DryRunBlocked, WarnsAsTheRunDoesAndChangesNothing) {
    const std::vector<std::string> environment = {"HOME=" + GetParam().set_up(root)};
    const auto before = snapshot(root);
    const program_result dry = run(environment, {"--dry-run"});
    EXPECT_EQ(snapshot(root), before);
    expect_warning(dry, GetParam().warning);
    const program_result real = run(environment);
    EXPECT_EQ(real.err, dry.err);
    EXPECT_EQ(real.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(InTheWay, DryRunBlocked, ::testing::ValuesIn(BLOCKED_CASES),
                         [](const ::testing::TestParamInfo<blocked_case>& param) {
                             return std::string(param.param.name);
                         });

// --keep-copy keeps the bytes and mode the file had before the run, replacing an older copy.
TEST_F(NativeProgram, KeepCopyKeepsTheFileAsItWasAndReplacesAnOlderCopy) {
    const std::string file = home + "/orthoshim.ini";
    const std::string copy = file + ".before-reset";
    const std::string mine = "[COMMON]\r\nuser=mine\r\n[OTHER]\r\nk=v\r\n";
    write_file(file, mine);
    ASSERT_EQ(chmod(file.c_str(), 0604), 0);
    write_file(copy, "an older copy");
    ASSERT_EQ(chmod(copy.c_str(), 0600), 0);
    struct stat older {};
    ASSERT_EQ(stat(copy.c_str(), &older), 0);

    expect_success(run_home({"--keep-copy"}), file, "[OTHER]\r\nk=v\r\n" + DEFAULTS);
    EXPECT_EQ(read_file(copy), mine);
    struct stat kept {};
    ASSERT_EQ(stat(copy.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0604u);
    EXPECT_NE(kept.st_ino, older.st_ino) << "the copy is a new file renamed over the older one";
    EXPECT_EQ(tree_below(home), (std::set<std::string>{"orthoshim.ini", "orthoshim.ini.before-reset"}));

    // The file is in its default state now: a run changes nothing, and the copy stays.
    expect_success(run_home({"--keep-copy"}), file, "[OTHER]\r\nk=v\r\n" + DEFAULTS);
    EXPECT_EQ(read_file(copy), mine);
}

TEST_F(NativeProgram, KeepCopyKeepsNothingWhenThereWasNoFile) {
    const std::string made = root + "/new";
    expect_success(run({"HOME=" + made}, {"--keep-copy"}), made + "/orthoshim.ini", DEFAULTS);
    EXPECT_EQ(tree_below(made), (std::set<std::string>{"orthoshim.ini"}));
    expect_success(run_home({"--keep-copy"}), home + "/orthoshim.ini", DEFAULTS);
    EXPECT_EQ(tree_below(home), (std::set<std::string>{"orthoshim.ini"}));
}

// A run that fails before it changes anything keeps no copy, and says what the run says.
TEST_F(NativeProgram, KeepCopyOfAReadOnlyFileKeepsNothingAndWarnsOnce) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[NOCHECK]\r\n.txt=7\r\n");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    expect_warning(run_home({"--keep-copy"}), "orthoshim.ini は読み込み専用です");
    EXPECT_EQ(read_file(file), "[NOCHECK]\r\n.txt=7\r\n");
    EXPECT_EQ(tree_below(home), (std::set<std::string>{"orthoshim.ini"}));
}

// Where the copy cannot be put, the run does not start: the file stays as it was.
TEST_F(NativeProgram, KeepCopyThatCannotBeKeptChangesNothing) {
    const std::string file = home + "/orthoshim.ini";
    write_file(file, "[COMMON]\r\nuser=mine\r\n");
    ASSERT_EQ(mkdir((file + ".before-reset").c_str(), 0755), 0);
    const program_result result = run_home({"--keep-copy"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orthoshim-init: cannot keep " + file +
                              ".before-reset: Is a directory; the settings file was not changed\n");
    EXPECT_EQ(read_file(file), "[COMMON]\r\nuser=mine\r\n");
    EXPECT_EQ(tree_below(home), (std::set<std::string>{"orthoshim.ini", "orthoshim.ini.before-reset"}));
}

// --where against the run itself: for each starting state, the answer --where gives, without
// creating anything, and then what the run does there: the same warning, or the file written where
// --where said, made with its directory where --where said so.
struct where_case {
    const char* name;
    const char* file;                                             // the settings file below the root
    const char* answer;                                           // in --where's parentheses
    const char* warning;                                          // of --where and of the run, or nullptr
    std::vector<std::string> (*set_up)(const std::string& root);  // makes the state; the run's environment
};

void PrintTo(const where_case& c, std::ostream* os) { *os << c.name; }

// The documents folder root/folder named in root/config/user-dirs.dirs, with HOME empty.
std::vector<std::string> documents_route(const std::string& root, const std::string& folder) {
    mkdir((root + "/config").c_str(), 0755);
    write_file(root + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + root + "/" + folder + "\"\n");
    return {"HOME=", "XDG_CONFIG_HOME=" + root + "/config"};
}

const where_case WHERE_CASES[] = {
    {"FileThere", "home/orthoshim.ini", WHERE_EXISTS, nullptr,
     [](const std::string& root) {
         write_file(root + "/home/orthoshim.ini", "[Mine]\r\nk=v\r\n");
         return std::vector<std::string>{"HOME=" + root + "/home"};
     }},
    {"NoFile", "home/orthoshim.ini", WHERE_MISSING, nullptr,
     [](const std::string& root) { return std::vector<std::string>{"HOME=" + root + "/home"}; }},
    {"NoHomeDirectory", "new/orthoshim.ini", WHERE_MISSING_WITH_ITS_DIRECTORY, nullptr,
     [](const std::string& root) { return std::vector<std::string>{"HOME=" + root + "/new"}; }},
    {"DocumentsFolderWithoutAspell", "Documents/aspell/orthoshim.ini", WHERE_MISSING_WITH_ITS_DIRECTORY, nullptr,
     [](const std::string& root) {
         mkdir((root + "/Documents").c_str(), 0755);
         return documents_route(root, "Documents");
     }},
    {"HomeIsAFile", "plain/orthoshim.ini", WHERE_A_RUN_WARNS, "同名のファイルが既に存在します",
     [](const std::string& root) {
         write_file(root + "/plain", "not a directory");
         return std::vector<std::string>{"HOME=" + root + "/plain"};
     }},
    {"SettingsFileIsADirectory", "home/orthoshim.ini", WHERE_A_RUN_WARNS,
     "orthoshim.ini という名のディレクトリが存在します",
     [](const std::string& root) {
         mkdir((root + "/home/orthoshim.ini").c_str(), 0755);
         return std::vector<std::string>{"HOME=" + root + "/home"};
     }},
    {"ReadOnlyFile", "home/orthoshim.ini", WHERE_A_RUN_WARNS, "orthoshim.ini は読み込み専用です",
     [](const std::string& root) {
         write_file(root + "/home/orthoshim.ini", "[NOCHECK]\r\n.txt=7\r\n");
         chmod((root + "/home/orthoshim.ini").c_str(), 0444);
         return std::vector<std::string>{"HOME=" + root + "/home"};
     }},
    {"SettingsFileIsAFifo", "home/orthoshim.ini", WHERE_A_RUN_WARNS, "設定保存失敗",
     [](const std::string& root) {
         mkfifo((root + "/home/orthoshim.ini").c_str(), 0644);
         return std::vector<std::string>{"HOME=" + root + "/home"};
     }},
    {"HomesParentMissing", "missing/child/orthoshim.ini", WHERE_A_RUN_WARNS, "マイドキュメントが読み取り専用です",
     [](const std::string& root) { return std::vector<std::string>{"HOME=" + root + "/missing/child"}; }},
    {"NoDocumentsFolder", "gone/aspell/orthoshim.ini", WHERE_A_RUN_WARNS, "マイドキュメントが読み取り専用です",
     [](const std::string& root) { return documents_route(root, "gone"); }},
};

class Where : public NativeProgram, public ::testing::WithParamInterface<where_case> {};

TEST_P(Where, AnswersWhatTheRunThenDoesAndCreatesNothing) {
    const where_case& c = GetParam();
    const std::vector<std::string> environment = c.set_up(root);
    const std::string file = root + "/" + c.file;
    const std::string directory = file.substr(0, file.rfind('/'));
    const bool had_directory = path_exists(directory);
    // Every warning here comes before the run's first write.
    const std::string warning = c.warning != nullptr ? expected_warning_line(c.warning, run_wrote::no) : "";

    const auto before = snapshot(root);
    const program_result where = run(environment, {"--where"});
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(where.exit_status, 0);
    EXPECT_EQ(where.out, file + " (" + c.answer + ")\n");
    EXPECT_EQ(where.err, warning);

    const program_result real = run(environment);
    EXPECT_EQ(real.err, where.err);
    if (c.warning != nullptr) {
        EXPECT_EQ(real.exit_status, 0);
        EXPECT_EQ(snapshot(root), before);
    } else {
        EXPECT_EQ(real.exit_status, 1);
        EXPECT_NE(read_file(file).find(DEFAULTS), std::string::npos);
        EXPECT_EQ(had_directory, std::string(c.answer) != WHERE_MISSING_WITH_ITS_DIRECTORY);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Where, ::testing::ValuesIn(WHERE_CASES),
                         [](const ::testing::TestParamInfo<where_case>& param) {
                             return std::string(param.param.name);
                         });

// With HOME unset as well as empty, --where takes the documents folder's route, and where that
// folder is missing gives the run's warning.
TEST_F(NativeProgram, WhereWithoutHomeNamesTheDocumentsFolderAndTheRunsWarning) {
    const std::string config = root + "/config";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    write_file(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + root + "/gone\"\n");
    const auto before = snapshot(root);
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{"XDG_CONFIG_HOME=" + config}, {"HOME=", "XDG_CONFIG_HOME=" + config}}) {
        const program_result result = run(environment, {"--where"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, expected_warning_line("マイドキュメントが読み取り専用です"));
        EXPECT_EQ(result.out, root + "/gone/aspell/orthoshim.ini (" + std::string(WHERE_A_RUN_WARNS) + ")\n");
    }
    EXPECT_EQ(snapshot(root), before);
}

// An account with no home at all has no documents folder: --where gives the run's warning.
TEST_F(NativeProgram, WhereWithNoDocumentsFolderGivesTheRunsWarning) {
    REQUIRE_OR_SKIP(geteuid() == 0, "needs root, to run as a user the password database lacks");
    const std::string program = root + "/orthoshim-init";
    std::filesystem::copy_file(ORTHOSHIM_INIT, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // A user id no account has.
    uid_t stranger = 4000;
    while (getpwuid(stranger) != nullptr) ++stranger;
    const std::string id = std::to_string(stranger);
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--where"}, {}}) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                         program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const program_result result = run_program(argv, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, root);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, expected_warning_line("マイドキュメントを開けませんでした"));
    }
}

// The rows of the shared route table, below root/case: HOME as given (backslashes and all), the
// registry route through XDG_DOCUMENTS_DIR with HOME empty.
class NativeRoute : public NativeProgram, public ::testing::WithParamInterface<location_case> {
protected:
    // text as the program's locale spells it: code page 932 for the rows that need it.
    static std::string local(const std::string& utf8) { return GetParam().cp932 ? to_cp932(utf8) : utf8; }

    // Makes the row's directories below base and the environment of its runs.
    void prepare(std::vector<std::string>& environment) {
        const location_case& row = GetParam();
        if (row.cp932) {
            const locale_t installed = newlocale(LC_CTYPE_MASK, "ja_JP.SJIS", static_cast<locale_t>(0));
            if (installed == static_cast<locale_t>(0)) {
                const char* ci = std::getenv("CI");
                if (ci != nullptr && std::strcmp(ci, "true") == 0)
                    FAIL() << "ja_JP.SJIS missing under CI (tools/setup)";
                GTEST_SKIP() << "ja_JP.SJIS is not installed (tools/setup makes it)";
            }
            freelocale(installed);
            environment.push_back("LC_ALL=ja_JP.SJIS");
        }
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        for (const std::string directory : row.directories) {
            std::string made = base;
            for (std::size_t start = 0; start <= directory.size();) {
                const std::size_t slash = std::min(directory.find('/', start), directory.size());
                made += "/" + local(directory.substr(start, slash - start));
                mkdir(made.c_str(), 0755);
                start = slash + 1;
            }
        }
        if (row.home != nullptr) {
            environment.push_back("HOME=" + base + "\\" + local(row.home));
        } else {
            // The documents folder in user-dirs.dirs, each backslash byte escaped as the shell reads
            // the file.
            std::string folder = base + "/" + local(row.personal);
            std::string escaped;
            for (const char c : folder) {
                escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
            }
            const std::string config = root + "/config";
            ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
            write_file(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + escaped + "\"\n");
            environment.push_back("HOME=");
            environment.push_back("XDG_CONFIG_HOME=" + config);
        }
    }

    const std::string base = root + "/case";
};

TEST_P(NativeRoute, WritesTheDefaultsThereAndNothingElse) {
    std::vector<std::string> environment;
    prepare(environment);
    if (IsSkipped() || HasFatalFailure()) return;
    const location_case& row = GetParam();
    expect_success(run(environment), base + "/" + local(row.settings_file), DEFAULTS);
    std::set<std::string> expected;
    for (const std::string& path : expected_location_tree(row)) expected.insert(local(path));
    EXPECT_EQ(tree_below(base), expected);
}

// --where names the very file a run then writes, and whether it is there, creating nothing.
TEST_P(NativeRoute, WhereNamesTheFileARunWritesAndCreatesNothing) {
    std::vector<std::string> environment;
    prepare(environment);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string file = base + "/" + local(GetParam().settings_file);
    const auto tree = tree_below(base);
    const bool has_directory = path_exists(file.substr(0, file.rfind('/')));
    const program_result missing = run(environment, {"--where"});
    EXPECT_EQ(missing.exit_status, 0);
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.out, file + " (" + (has_directory ? WHERE_MISSING : WHERE_MISSING_WITH_ITS_DIRECTORY) + ")\n");
    EXPECT_EQ(tree_below(base), tree);
    expect_success(run(environment), file, DEFAULTS);
    const program_result there = run(environment, {"--where"});
    EXPECT_EQ(there.exit_status, 0);
    EXPECT_EQ(there.out, file + " (" + WHERE_EXISTS + ")\n");
}

INSTANTIATE_TEST_SUITE_P(Routes, NativeRoute, ::testing::ValuesIn(location_cases_for(TARGET_NATIVE)),
                         location_case_name);

}  // namespace

/*
 * Runs WinMain in-process against the scripted fake services and checks its status, the calls it
 * made, its warnings and the settings profile it leaves. A test arranges the shared fake() state,
 * calls run(), then reads that same state back, so the fixture resets it before each test.
 * Failures are scripted either as service results or as zero-based indices of profile writes,
 * which ties many tests to the exact write order: probe, five erasures, three NOCHECK values, 25
 * SEARCH values. The out-of-memory test runs in a child process because it lowers that process's
 * address space limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>

#include "fake_services.h"
#include "settings/content.h"

#include "../common/cp932.h"
#include "../common/expected_defaults.h"
#include "../common/warning_lines.h"

namespace {

// The fake looks paths up by their exact text, so FILE_PATH has to stay DIRECTORY plus a backslash
// and the file name.
constexpr char DIRECTORY[] = "C:\\home\\me";
constexpr char FILE_PATH[] = "C:\\home\\me\\orthoshim.ini";

// WinMain takes a non-const command line, so the text is copied into a writable buffer; anything
// past 63 characters is cut off.
int run(const char* command_line = "") {
    char buffer[64] = {};
    std::snprintf(buffer, sizeof buffer, "%s", command_line);
    return WinMain(nullptr, nullptr, buffer, SW_SHOWDEFAULT);
}

// Filters the call log in order and drops the service name, leaving "SECTION KEY VALUE FILE" for
// each write. Failed writes show up too, as the last entry of a run that stopped on one.
std::vector<std::string> profile_writes() {
    std::vector<std::string> writes;
    const std::string prefix = "WritePrivateProfileStringA ";
    for (const auto& call : fake().calls) {
        if (call.compare(0, prefix.size(), prefix) == 0) writes.push_back(call.substr(prefix.size()));
    }
    return writes;
}

// The writes of a successful run, as the fake records them.
std::vector<std::string> expected_writes() {
    std::vector<std::string> writes;
    for (const expected_call& call : expected_run_calls()) {
        // An absent key or value is spelled "(null)", the form a null pointer has in the call log.
        writes.push_back(call.section + " " + call.key.value_or("(null)") + " " + call.value.value_or("(null)") + " " +
                         FILE_PATH);
    }
    return writes;
}

class MainSequence : public ::testing::Test {
protected:
    // The baseline is a run that succeeds: HOME names an existing directory and no service fails.
    // Tests change only what they need on top of it, and the reset has to come first or it would
    // wipe these entries.
    void SetUp() override {
        reset_fake();
        fake().environment["HOME"] = DIRECTORY;
        fake().attributes[DIRECTORY] = FILE_ATTRIBUTE_DIRECTORY;
    }
};

// Comparing whole lists checks order as well as content: 1 probe, 5 erasures and 28 values make 34
// writes.
TEST_F(MainSequence, SuccessfulRunIsProbeFiveErasuresAnd28WritesAndReturnsOne) {
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(profile_writes(), expected_writes());
    EXPECT_TRUE(fake().messages.empty());
}

TEST_F(MainSequence, ArgumentsChangeNothing) {
    EXPECT_EQ(run("/uninstall --force C:\\x"), 1);
    // This has to be a copy, since the SetUp() call below empties the log so that the second run
    // starts from the same state.
    const auto with_arguments = fake().calls;
    SetUp();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(fake().calls, with_arguments);
}

TEST_F(MainSequence, StaleManagedContentIsReplacedAndOtherSectionsKept) {
    // SEARCH key 26 lies beyond the 25 keys the program writes, so it can only vanish if the
    // section is erased and not merely overwritten. OTHER is not managed and has to survive.
    fake().profile = {{"OTHER", {{"k", "v"}}},
                      {"COMMON", {{"x", "1"}}},
                      {"NOCHECK", {{".doc", "5"}}},
                      {"SEARCH", {{"26", "x"}, {"1", "old"}}},
                      {"CHARSET_DIC", {{"a", "b"}}}};
    ASSERT_EQ(run(), 1);
    const std::string after = describe_profile();
    EXPECT_EQ(after.substr(0, 11), "[OTHER]k=v;");
    EXPECT_EQ(after.find("COMMON"), std::string::npos);
    EXPECT_EQ(after.find("CHARSET"), std::string::npos);
    EXPECT_EQ(after.find(".doc"), std::string::npos);
    EXPECT_EQ(after.find("26="), std::string::npos);
    // One unbroken match shows that NOCHECK holds exactly these three keys and that SEARCH follows
    // it directly.
    EXPECT_NE(after.find("[NOCHECK].txt=115564;new=115564;ZezoDozo=21250;[SEARCH]1=\"A-Za-z"), std::string::npos);
    // SEARCH is written last after its erasure, so it is the final section in file order.
    EXPECT_EQ(fake().profile.back().second.size(), 25u);
}

TEST_F(MainSequence, RunningTwiceLeavesTheSameFile) {
    ASSERT_EQ(run(), 1);
    const std::string once = describe_profile();
    // Only the log is emptied; the profile stays, so the second run works on the first one's
    // result.
    fake().calls.clear();
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(describe_profile(), once);
}

// The resolved name, not HOME as given, is the one every later call uses.
TEST_F(MainSequence, TheFullNameNamesTheDirectoryForEveryCall) {
    fake().environment["HOME"] = "new ";
    fake().full_names["new "] = DIRECTORY;
    // With no attributes recorded the directory is missing, which forces the CreateDirectoryA call
    // checked at the end.
    fake().attributes.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(profile_writes(), expected_writes());
    for (const auto& call : fake().calls) {
        // rfind with position 0 is a prefix test. The space put before DIRECTORY below makes the
        // path match from the start of an argument.
        if (call.rfind("GetFileAttributesA ", 0) == 0 || call.rfind("CreateDirectoryA ", 0) == 0) {
            EXPECT_NE(call.find(std::string(" ") + DIRECTORY), std::string::npos) << call;
        }
    }
    EXPECT_NE(std::find(fake().calls.begin(), fake().calls.end(), "CreateDirectoryA C:\\home\\me"), fake().calls.end());
}

// One way for a run to fail and the warning it must give. arrange runs after SetUp(), so it only
// has to break the working baseline.
struct failure_case {
    const char* name;
    std::function<void()> arrange;
    const char* text;  // UTF-8
    const char* caption;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class FailureReported : public MainSequence, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FailureReported, ByExactlyOneWarningAndStatusZero) {
    GetParam().arrange();
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(fake().messages.size(), 1u);
    EXPECT_EQ(fake().messages[0].text, to_cp932(GetParam().text));
    EXPECT_EQ(fake().messages[0].caption, GetParam().caption);
    EXPECT_EQ(fake().messages[0].meaning, english_meaning(GetParam().text));
    // The log's last entry being the warning proves that the run stopped there; the zero count
    // below proves that an opened registry key was closed on the failing path too.
    EXPECT_EQ(fake().calls.back(), "warn") << "nothing may follow the warning";
    EXPECT_EQ(fake().open_keys, 0);
}

// Without HOME the program takes the directory from the registry value, which is what the registry
// failures need in order to be reached.
void registry_route() {
    fake().environment.erase("HOME");
    fake().personal = "C:\\Docs";
}

// The path limit case counts like this: 3 characters of "C:\" and 243 of 'x' make 246, and the 14
// of "\orthoshim.ini" bring the path to 260, which is MAX_PATH and leaves no room for a
// terminator.
INSTANTIATE_TEST_SUITE_P(
    EveryCondition, FailureReported,
    ::testing::Values(
        failure_case{"KeyNotOpened",
                     [] {
                         registry_route();
                         fake().open_key_result = ERROR_FILE_NOT_FOUND;
                     },
                     "マイドキュメントを開けませんでした", "Orthoshim DLL"},
        failure_case{"SizeNotQueried",
                     [] {
                         registry_route();
                         fake().query_size_result = ERROR_FILE_NOT_FOUND;
                     },
                     "レジストリ・キーのサイズが取得できませんでした", "Orthoshim DLL"},
        failure_case{"ValueNotRead",
                     [] {
                         registry_route();
                         fake().query_read_result = ERROR_MORE_DATA;
                     },
                     "レジストリ・キーが取得できませんでした.", "Orthoshim DLL"},
        failure_case{"HomeWithoutAnExactAnsiForm", [] { fake().inexact_variables = {"HOME"}; },
                     "マイドキュメントが読み取り専用です", "aspell-15.dll"},
        failure_case{"DocumentsFolderEmpty",
                     [] {
                         registry_route();
                         // A lone backslash counts as no folder and gives the same warning as a
                         // value that could not be read.
                         fake().personal = "\\";
                     },
                     "レジストリ・キーが取得できませんでした.", "Orthoshim DLL"},
        failure_case{"SettingsPathAtThePathLimit",
                     [] { fake().environment["HOME"] = "C:\\" + std::string(MAX_PATH - 14 - 3, 'x'); },
                     "マイドキュメントが読み取り専用です", "aspell-15.dll"},
        failure_case{"FileWhereTheDirectoryShouldBe", [] { fake().attributes[DIRECTORY] = FILE_ATTRIBUTE_NORMAL; },
                     "同名のファイルが既に存在します", "aspell-15.dll"},
        failure_case{"DirectoryNamedLikeTheFile", [] { fake().attributes[FILE_PATH] = FILE_ATTRIBUTE_DIRECTORY; },
                     "orthoshim.ini という名のディレクトリが存在します", "aspell-15.dll"},
        failure_case{"ReadOnlyFile", [] { fake().attributes[FILE_PATH] = FILE_ATTRIBUTE_READONLY; },
                     "orthoshim.ini は読み込み専用です", "aspell-15.dll"},
        failure_case{"DirectoryNotCreatedSoProbeFails",
                     [] {
                         fake().attributes.clear();
                         fake().create_directory_succeeds = false;
                         fake().failing_writes = {0};
                     },
                     "マイドキュメントが読み取り専用です", "aspell-15.dll"},
        failure_case{"ProbeFailsInReadOnlyDirectory",
                     [] {
                         // The read-only attribute is what turns a failed probe into this warning;
                         // compare the next case, where the directory is writable.
                         fake().attributes[DIRECTORY] = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
                         fake().failing_writes = {0};
                     },
                     "マイドキュメントが読み取り専用です", "aspell-15.dll"},
        failure_case{"ProbeFailsInWritableDirectoryThenErasureFails",
                     [] {
                         // A failed probe alone does not stop the run here, so write 1 has to fail
                         // as well before anything is reported.
                         fake().failing_writes = {0, 1};  // the probe, then the first erasure
                     },
                     "設定保存失敗", "aspell-15.dll"},
        failure_case{"ErasureFails", [] { fake().failing_writes = {3}; }, "設定保存失敗", "aspell-15.dll"},
        failure_case{"DefaultWriteFails", [] { fake().failing_writes = {20}; }, "設定保存失敗", "aspell-15.dll"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The program's table against the tests' own: every warning, in order, with its exact code page
// 932 bytes, its caption and its meaning, and no other.
TEST(Warnings, TheProgramsTableHoldsExactlyTheKnownWarnings) {
    // The sizes are asserted first because the loop indexes both tables with one counter.
    ASSERT_EQ(std::size(WARNINGS), std::size(WARNING_TEXTS));
    for (std::size_t i = 0; i < std::size(WARNINGS); ++i) {
        SCOPED_TRACE(WARNING_TEXTS[i].japanese);
        EXPECT_EQ(WARNINGS[i].text, to_cp932(WARNING_TEXTS[i].japanese));
        EXPECT_STREQ(WARNINGS[i].caption, WARNING_TEXTS[i].caption);
        EXPECT_STREQ(WARNINGS[i].meaning, WARNING_TEXTS[i].english);
        EXPECT_STREQ(WARNINGS[i].unchanged_meaning, WARNING_TEXTS[i].english_unchanged);
    }
}

TEST_F(MainSequence, FailedErasureLeavesLaterSectionsAsTheyWere) {
    fake().profile = {{"COMMON", {{"a", "1"}}},
                      {"CHARSET_DIC", {{"b", "2"}}},
                      {"CHARSET_ENCODING", {{"c", "3"}}},
                      {"SEARCH", {{"1", "old"}}}};
    fake().failing_writes = {3};  // probe, COMMON, NOCHECK, then CHARSET_DIC fails
    ASSERT_EQ(run(), 0);
    // COMMON was erased before the failure. NOCHECK is absent because the probe created it and its
    // own erasure, write 2, removed it again.
    EXPECT_EQ(describe_profile(), "[CHARSET_DIC]b=2;[CHARSET_ENCODING]c=3;[SEARCH]1=old;");
}

// The probe is write 0 and COMMON's erasure is write 1, so the run stops before the erasure of
// NOCHECK that would have removed the probe's value.
TEST_F(MainSequence, FailedFirstErasureLeavesTheProbeValue) {
    fake().failing_writes = {1};
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(describe_profile(), "[NOCHECK].txt=0;");
}

TEST_F(MainSequence, WriteFailingAfterSearchKey10KeepsWhatWasWritten) {
    fake().profile = {{"SEARCH", {{"26", "stale"}}}};
    // The sum is 19, and as indices start at 0 that is the write just after those 19: SEARCH key
    // 11.
    fake().failing_writes = {1 + 5 + 3 + 10};  // probe, erasures, NOCHECK, SEARCH 1..10
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(fake().profile.size(), 2u);
    EXPECT_EQ(fake().profile[0].second.size(), 3u);
    const auto& search = fake().profile[1].second;
    ASSERT_EQ(search.size(), 10u);
    for (int key = 1; key <= 10; ++key) EXPECT_EQ(search[key - 1].first, std::to_string(key));
    // The failing write is itself recorded, so finding it last shows that no further write was
    // tried.
    EXPECT_EQ(profile_writes().back().substr(0, 10), "SEARCH 11 ");
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs WinMain with a HOME longer than the address space left, so the buffer for it cannot be
// allocated. Exits 0 when the run failed silently right there, as it must; 1 or 2 otherwise.
[[noreturn]] void run_out_of_memory_while_building_the_path() {
    reset_fake();
    // The 64 MiB string is built before the limit is set; the program's own buffer for it then
    // cannot fit in the 32 MiB of headroom allowed below.
    fake().environment["HOME"] = std::string(std::size_t{64} << 20, 'h');
    // Room for the call log is reserved now, so that the vector need not grow once memory is
    // limited.
    fake().calls.reserve(16);
    std::size_t pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    // The first field of statm is the process's total virtual size in pages, the quantity
    // RLIMIT_AS limits.
    if (statm == nullptr || std::fscanf(statm, "%zu", &pages) != 1) std::exit(2);
    std::fclose(statm);
    const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{in_use + (rlim_t{32} << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
    const int status = run();
    // Only the size was asked for: the run stopped at the buffer.
    std::exit(status == 0 && fake().messages.empty() && fake().calls.size() == 1 ? 0 : 1);
}
#endif

TEST(OutOfMemory, EndsTheProcessWithStatusZeroAndNoMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reports the failed allocation itself";
#else
    // EXPECT_EXIT runs the statement in a child process, so the limit never touches the other
    // tests. The pattern requires empty standard error.
    EXPECT_EXIT(run_out_of_memory_while_building_the_path(), ::testing::ExitedWithCode(0), "^$");
#endif
}

}  // namespace

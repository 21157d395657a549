// The dry run's unified diff: exact where its form is the contract, and what patch(1) makes of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/posix/unified_diff.h"

#include "../common/run_program.h"
#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"

namespace {

std::string diff(const std::string& before, const std::string& after) {
    return unified_diff(before, after, "orthoshim.ini", "orthoshim.ini (reset)");
}

TEST(UnifiedDiff, EqualTextsGiveNothing) {
    EXPECT_EQ(diff("", ""), "");
    EXPECT_EQ(diff("[A]\r\nk=v\r\n", "[A]\r\nk=v\r\n"), "");
}

// The headers, an empty range written as diff(1) writes it, a range of one line without its
// length, and the mark of a last line without a break.
TEST(UnifiedDiff, FormAsDiffWritesIt) {
    EXPECT_EQ(diff("", "[A]\r\nk=v\r\n"),
              "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ -0,0 +1,2 @@\n+[A]\r\n+k=v\r\n");
    EXPECT_EQ(diff("[A]\nk=v\n", ""), "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ -1,2 +0,0 @@\n-[A]\n-k=v\n");
    EXPECT_EQ(diff("[A]\nk=v", "[A]\nk=v\n[B]\n"),
              "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ -1,2 +1,3 @@\n [A]\n-k=v\n"
              "\\ No newline at end of file\n+k=v\n+[B]\n");
    EXPECT_EQ(diff("x\n", "y\n"), "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ -1 +1 @@\n-x\n+y\n");
}

// Three lines of context each side; changes with more than six lines between them in hunks of
// their own.
TEST(UnifiedDiff, HunksKeepThreeLinesOfContextAndMergeAcrossSixOrFewer) {
    std::string lines;
    for (int i = 1; i <= 20; ++i) lines += std::to_string(i) + "\n";
    std::string apart = lines;
    apart.replace(apart.find("2\n"), 2, "two\n");
    apart.replace(apart.find("\n18\n") + 1, 3, "eighteen\n");
    EXPECT_EQ(diff(lines, apart),
              "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n"
              "@@ -15,6 +15,6 @@\n 15\n 16\n 17\n-18\n+eighteen\n 19\n 20\n");
    std::string close = lines;
    close.replace(close.find("\n3\n") + 1, 2, "three\n");
    close.replace(close.find("\n10\n") + 1, 3, "ten\n");
    EXPECT_EQ(diff(lines, close),
              "--- orthoshim.ini\n+++ orthoshim.ini (reset)\n@@ -1,13 +1,13 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n"
              " 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n");
}

struct patch_case {
    const char* name;
    std::string before;
    std::string after;
};

void PrintTo(const patch_case& c, std::ostream* os) { *os << c.name; }

std::string numbered(int from, int to, const char* end) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + end;
    return text;
}

const patch_case PATCH_CASES[] = {
    {"NewFile", "", "[NOCHECK]\r\n.txt=115564\r\n"},
    {"EverythingRemoved", "[COMMON]\r\nx=1\r\n", ""},
    {"CrlfLinesChangedInPlace", "[S]\r\n" + numbered(1, 30, "\r\n"),
     "[S]\r\n" + numbered(1, 9, "\r\n") + "k10=ten\r\n" + numbered(11, 27, "\r\n") + "k28=x\r\n" +
         numbered(29, 30, "\r\n")},
    {"LfLinesRemovedAndAppended", "[COMMON]\nx=1\n[OTHER]\n" + numbered(1, 12, "\n"),
     "[OTHER]\n" + numbered(1, 12, "\n") + "[SEARCH]\n1=\"A-Za-z\"\n"},
    {"NoBreakBeforeItsEnd", "[OTHER]\r\nk=v", "[OTHER]\r\nk=v\r\n[NOCHECK]\r\n.txt=0\r\n"},
    {"NoBreakKeptAtTheEnd", "[A]\nx=1\n[B]\ny", "[B]\ny"},
    {"NoBreakGivenAnEnd", "a\nb\n", "a\nb\nc"},
    {"LoneCarriageReturnsAndBlanks", "[A]\rq=1\r\n\r\n\n; c\n[B]\n", "\r\n\n; c\n[B]\nz=\n"},
    {"RepeatedLines", "x\nx\nx\ny\nx\nx\n", "x\ny\nx\nx\nx\nx\n"},
};

class UnifiedDiffPatch : public ::testing::TestWithParam<patch_case> {};

// patch turns before into after, byte for byte.
TEST_P(UnifiedDiffPatch, PatchTurnsBeforeIntoAfter) {
    REQUIRE_OR_SKIP(access("/usr/bin/patch", X_OK) == 0, "patch is missing (tools/setup installs it)");
    temp_home temp;
    ASSERT_TRUE(temp.made());
    const patch_case& c = GetParam();
    write_file(temp.file, c.before);
    const std::string changes = temp.root + "/changes.diff";
    write_file(changes, diff(c.before, c.after));
    const program_result patched =
        run_program({"/usr/bin/patch", "--silent", "--batch", "-d", temp.home, "-i", changes}, {"LC_ALL=C"});
    ASSERT_EQ(patched.exit_status, 0) << patched.out << patched.err << read_file(changes);
    EXPECT_EQ(read_file(temp.file), c.after) << read_file(changes);
}

// Texts drawn from a few lines, so that lines repeat and changes crowd or stand apart, with
// CRLF, LF and lone CR breaks and with or without a break at the end.
TEST(UnifiedDiffPatchRandom, PatchTurnsBeforeIntoAfterForDrawnTexts) {
    REQUIRE_OR_SKIP(access("/usr/bin/patch", X_OK) == 0, "patch is missing (tools/setup installs it)");
    temp_home temp;
    ASSERT_TRUE(temp.made());
    std::mt19937 draw(20261219);
    const char* const pieces[] = {"[NOCHECK]", "[SEARCH]", "k=v", "", ";c", "x=1", "1=\"A-Za-z\"", "a\rb"};
    const char* const breaks[] = {"\n", "\r\n", "\n", "\r\n", "\n"};
    const auto text = [&]() {
        std::string made;
        const int lines = static_cast<int>(draw() % 24);
        for (int i = 0; i < lines; ++i) made += std::string(pieces[draw() % 8]) + breaks[draw() % 5];
        if (draw() % 3 == 0) made += pieces[draw() % 8];
        return made;
    };
    for (int round = 0; round < 40; ++round) {
        const std::string before = text();
        // An edit of before: some of its lines kept, others dropped, new ones added.
        std::string after;
        for (std::size_t at = 0; at < before.size();) {
            const std::size_t end = std::min(before.find('\n', at), before.size() - 1) + 1;
            const unsigned choice = draw() % 6;
            if (choice != 0) after += before.substr(at, end - at);
            if (choice == 1) after += std::string(pieces[draw() % 8]) + breaks[draw() % 5];
            at = end;
        }
        if (draw() % 4 == 0) after += text();
        write_file(temp.file, before);
        const std::string changes = temp.root + "/changes.diff";
        write_file(changes, diff(before, after));
        const program_result patched =
            run_program({"/usr/bin/patch", "--silent", "--batch", "-d", temp.home, "-i", changes}, {"LC_ALL=C"});
        ASSERT_EQ(patched.exit_status, 0) << patched.out << patched.err << read_file(changes);
        ASSERT_EQ(read_file(temp.file), after) << "round " << round << "\n" << read_file(changes);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, UnifiedDiffPatch, ::testing::ValuesIn(PATCH_CASES),
                         [](const ::testing::TestParamInfo<patch_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

// The README's ways to build and run the program from the source, run exactly as written in a
// copy of the source tree: the plain build installed for one user (whose program must run and
// whose manual page man must find), and tools/run, whose exit status a script relies on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_defaults.h"
#include "run_program.h"
#include "skip_or_fail.h"
#include "temp_home.h"
#include "warning_lines.h"

namespace {

// The first ```sh block of the README that mentions needle, without its fences; "" when none does.
std::string readme_block(const std::string& needle) {
    const std::string readme = read_file(ORTHOSHIM_SOURCE_README);
    for (std::size_t start = readme.find("```sh\n"); start != std::string::npos;
         start = readme.find("```sh\n", start + 1)) {
        const std::size_t body = start + 6;
        const std::size_t end = readme.find("```", body);
        if (end == std::string::npos) break;
        const std::string block = readme.substr(body, end - body);
        if (block.find(needle) != std::string::npos) return block;
    }
    return "";
}

// A copy of the source tree without its build trees and its git metadata.
class SourceCopy : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.made());
        ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
        const program_result copied = run_program(
            {"/bin/sh", "-c",
             "tar -C \"$0\" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C \"$1\" -xf -",
             ORTHOSHIM_SOURCE_DIR, source},
            {"PATH=/usr/bin:/bin"}, temp.root);
        ASSERT_EQ(copied.exit_status, 0) << copied.err;
    }

    // Runs a shell command in the copy as a user whose home is temp.home.
    program_result shell(const std::string& command, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> environment = {"HOME=" + temp.home, "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
        environment.insert(environment.end(), extra.begin(), extra.end());
        return run_program({"/bin/sh", "-e", "-c", command}, environment, source);
    }

    temp_home temp;
    const std::string source = temp.root + "/source";
};

TEST_F(SourceCopy, PlainBuildInstallsAProgramThatRunsWithItsManualPage) {
    const std::string recipe = readme_block("build/plain");
    ASSERT_NE(recipe.find("cmake --install"), std::string::npos) << "no plain-build recipe in the README";
    const program_result built = shell(recipe);
    ASSERT_EQ(built.exit_status, 0) << built.out << built.err;

    const std::string bin = temp.home + "/.local/bin";
    const std::string settings = temp.root + "/settings";
    ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
    const program_result run =
        run_program({bin + "/orthoshim-init"}, {"HOME=" + settings, "LC_ALL=C.UTF-8"}, temp.root);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_EQ(read_file(settings + "/orthoshim.ini"), expected_managed_text("\r\n"));

    // man finds the page beside the program's directory on PATH, as for any program in ~/.local.
    REQUIRE_OR_SKIP(access(ORTHOSHIM_MAN, X_OK) == 0, "man is missing");
    const program_result page = run_program({ORTHOSHIM_MAN, "orthoshim-init"},
                                            {"HOME=" + temp.home, "PATH=" + bin + ":/usr/bin:/bin", "LC_ALL=C.UTF-8",
                                             "MAN_DISABLE_SECCOMP=1", "MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"},
                                            temp.root);
    EXPECT_EQ(page.exit_status, 0) << page.err;
    EXPECT_NE(page.out.find("orthoshim-init -h | --help | --version"), std::string::npos) << page.out;
}

TEST_F(SourceCopy, ToolsRunExitsZeroOnlyWhenTheSettingsWereWritten) {
    const std::string settings = temp.root + "/settings";
    ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
    const program_result written = shell("tools/run", {"HOME=" + settings});
    EXPECT_EQ(written.exit_status, 0) << written.err;
    EXPECT_NE(written.err.find("orthoshim-init exited with 1"), std::string::npos) << written.err;
    EXPECT_EQ(read_file(settings + "/orthoshim.ini"), expected_managed_text("\r\n"));

    // A directory named orthoshim.ini in the way: the program's warning, its status, and 1.
    const std::string blocked = temp.root + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((blocked + "/orthoshim.ini").c_str(), 0755), 0);
    const program_result failed = shell("tools/run", {"HOME=" + blocked});
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_NE(failed.err.find(expected_warning_line(WARNING_TEXTS[4].japanese)), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("orthoshim-init exited with 0"), std::string::npos) << failed.err;

    // An option writes nothing, so it is no success either.
    EXPECT_EQ(shell("tools/run --version", {"HOME=" + settings}).exit_status, 1);
}

}  // namespace

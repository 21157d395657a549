// bench/run in any directory, as a newcomer runs it: its first line says what the work directory
// is on, a block device or none (a tmpfs, a chroot whose df gives "-" as the source or fails),
// and a run that stops says where, never ending without a word.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "skip_or_fail.h"
#include "temp_home.h"

namespace {

constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;

class BenchRun : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.made());
        ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    }

    // A program of the test's own that PATH finds before the system's.
    void fake(const std::string& name, const std::string& body) {
        write_file(tools + "/" + name, "#!/bin/sh\n" + body);
        ASSERT_EQ(chmod((tools + "/" + name).c_str(), 0755), 0);
    }

    program_result bench(const std::vector<std::string>& arguments,
                         const std::string& script = ORTHOSHIM_SOURCE_DIR "/bench/run") {
        std::vector<std::string> argv = {"/bin/bash", script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_program(argv, {"PATH=" + tools + ":/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"}, temp.root);
    }

    temp_home temp;
    const std::string tools = temp.root + "/tools-first";
};

// One line, holding these words about the work directory.
void expect_line(const program_result& result, const std::string& words) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("; work directory "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(words), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line";
}

TEST_F(BenchRun, SaysATmpfsIsOnNoBlockDevice) {
    struct statfs shm {};
    REQUIRE_OR_SKIP(statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC_NUMBER, "/dev/shm is no tmpfs here");
    expect_line(bench({"machine", "/dev/shm"}), "tmpfs, on no block device (df gives \"tmpfs\" as its source)");
}

// A chroot's df names no device for its root, or cannot read the mount table at all.
TEST_F(BenchRun, SaysWhereDfNamesNoDeviceOrFails) {
    fake("df", "echo 'Filesystem Type 1K-blocks Used Available Use% Mounted on'\necho '- - 100 1 99 1% /'\n");
    expect_line(bench({"machine", temp.home}), ", on no block device (df gives \"-\" as its source)");
    fake("df", "echo 'df: cannot read table of mounted file systems' >&2\nexit 1\n");
    expect_line(bench({"machine", temp.home}), ", on no block device");
}

TEST_F(BenchRun, NamesTheBlockDeviceADiskIsOn) {
    const program_result df = run_program({"/bin/df", "--output=source", temp.root}, {"LC_ALL=C"});
    const std::string source = df.out.substr(df.out.find('\n') + 1, df.out.rfind('\n') - df.out.find('\n') - 1);
    struct stat device {};
    REQUIRE_OR_SKIP(stat(source.c_str(), &device) == 0 && S_ISBLK(device.st_mode),
                    "the temporary directory is on no block device here (" << source << ")");
    expect_line(bench({"machine", temp.root}), " on the block device " + source + " (");
}

// Whatever stops it, a run says so: here the set-up it starts with, in a copy of the script.
TEST_F(BenchRun, StopsWithAWord) {
    const std::string copy = temp.root + "/source";
    ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((copy + "/bench").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((copy + "/tools").c_str(), 0755), 0);
    write_file(copy + "/bench/run", read_file(ORTHOSHIM_SOURCE_DIR "/bench/run"));
    write_file(copy + "/tools/setup", "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(chmod((copy + "/tools/setup").c_str(), 0755), 0);
    const program_result stopped = bench({}, copy + "/bench/run");
    EXPECT_EQ(stopped.exit_status, 3);
    EXPECT_NE(stopped.err.find("bench/run: stopped with exit status 3 at line "), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("/tools/setup\" all"), std::string::npos) << stopped.err;
}

}  // namespace

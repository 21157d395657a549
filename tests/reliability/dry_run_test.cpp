// A dry run writes nothing, shown by the system calls it makes: under strace, every call that could
// create, change, lock or sync anything, and every open for writing, is listed, and the only ones
// there must be the writes of its diff and its warning to standard output and error (and, in a
// sanitizer build, the sanitizers' own to a pipe).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "../common/skip_or_fail.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

// Every system call that changes a file system or a file's content, status or locks, and opens.
constexpr char WRITING_CALLS[] =
    "trace=open,openat,openat2,creat,mkdir,mkdirat,mknod,mknodat,rename,renameat,renameat2,unlink,unlinkat,"
    "rmdir,link,linkat,symlink,symlinkat,chmod,fchmod,fchmodat,chown,fchown,fchownat,lchown,truncate,"
    "ftruncate,fallocate,utime,utimes,utimensat,futimesat,setxattr,lsetxattr,fsetxattr,removexattr,"
    "lremovexattr,fremovexattr,flock,fsync,fdatasync,syncfs,sync,sync_file_range,write,writev,pwrite64,"
    "pwritev,pwritev2,copy_file_range,sendfile,splice";

// True for a write to standard output or error, or to a pipe (the sanitizers probe memory through
// one); strace -y names each descriptor's file after it: "write(8<pipe:[123]>, ...".
bool harmless_write(const std::string& call) {
    if (call.rfind("write(", 0) != 0) return false;
    const std::size_t fd_end = call.find_first_not_of("0123456789", 6);
    const std::string fd = call.substr(6, fd_end - 6);
    return fd == "1" || fd == "2" || call.compare(fd_end, 7, "<pipe:[") == 0;
}

// The calls of the trace that could have written: opens for writing, writes other than those above,
// and every other listed call.
std::vector<std::string> writing_lines(const std::string& trace) {
    std::vector<std::string> found;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // strace -f prefixes the process id.
        const std::string call = line.substr(line.find_first_not_of("0123456789 "));
        const bool opens = call.rfind("open", 0) == 0 || call.rfind("creat", 0) == 0;
        if (opens && call.find("O_WRONLY") == std::string::npos && call.find("O_RDWR") == std::string::npos &&
            call.find("O_CREAT") == std::string::npos && call.find("O_TMPFILE") == std::string::npos &&
            call.find("O_TRUNC") == std::string::npos && call.rfind("creat(", 0) != 0) {
            continue;
        }
        if (harmless_write(call)) continue;
        if (call.rfind("+++ exited", 0) == 0) continue;
        found.push_back(call);
    }
    return found;
}

struct traced_case {
    const char* name;
    const char* home;  // below the root
    bool make_home;
    const char* start;  // the settings file's bytes, or nullptr for none
    mode_t mode;
};

void PrintTo(const traced_case& c, std::ostream* os) { *os << c.name; }

const traced_case TRACED_CASES[] = {
    {"MissingDirectory", "home/new", false, nullptr, 0},
    {"MissingFile", "home", true, nullptr, 0},
    {"HandEdited", "home", true, "[OTHER]\r\nk=v\r\n[COMMON]\r\nx=1\r\n", 0644},
    {"ReadOnly", "home", true, "[NOCHECK]\r\n.txt=7\r\n", 0444},
    {"MissingParent", "missing/child", false, nullptr, 0},
};

class TracedDryRun : public ::testing::TestWithParam<traced_case> {};

TEST_P(TracedDryRun, MakesNoCallThatWrites) {
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    temp_home temp;
    ASSERT_TRUE(temp.made());
    const traced_case& c = GetParam();
    const std::string directory = temp.root + "/" + c.home;
    if (c.make_home && directory != temp.home) {
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    }
    if (c.start != nullptr) {
        write_file(directory + "/orthoshim.ini", c.start);
        ASSERT_EQ(chmod((directory + "/orthoshim.ini").c_str(), c.mode), 0);
    }
    const std::string log = temp.root + "/trace";
    const program_result traced =
        run_program({"/usr/bin/strace", "-f", "-qq", "-y", "-o", log, "-e", WRITING_CALLS, ORTHOSHIM_INIT, "--dry-run"},
                    traced_environment({"HOME=" + directory}), temp.root);
    EXPECT_EQ(traced.exit_status, 0) << traced.err;
    const std::string trace = read_file(log);
    // The trace saw the program: it wrote its diff or its warning, or at least opened a file.
    EXPECT_NE(trace.find("open"), std::string::npos) << trace;
    EXPECT_EQ(writing_lines(trace), std::vector<std::string>{}) << trace;
}

INSTANTIATE_TEST_SUITE_P(StartingStates, TracedDryRun, ::testing::ValuesIn(TRACED_CASES),
                         [](const ::testing::TestParamInfo<traced_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

// Another writer at an exact moment of a call, through the writer's test seam: nothing another
// writer put in the file is lost, and no edit is committed from a file that has changed since.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../common/run_program.h"
#include "../common/skip_or_fail.h"
#include "file_systems.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/lease.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/writer.h"
#include "platform/posix/profile/writer_hooks.h"
#include "platform/posix/unique_fd.h"
#include "platform/services.h"
#include "support.h"

namespace {

// What the other writer does.
enum class act {
    append,                      // open with O_APPEND, add THEIRS, close, as `echo >> file` does
    open_then_append,            // add THEIRS through a descriptor opened at the case's first moment
    open_then_append_and_close,  // as open_then_append, the descriptor closed after the append
    open_then_rewrite,           // write REWRITTEN (the same size) over the file through a descriptor
                                 // opened at the case's first moment
    append_through_second_name,  // another process adds THEIRS through a hard link of the file
                                 // made before the call, which still names the old file after
                                 // the exchange
    rename_in,                   // put a new file with THEIRS added in place by rename, as `sed -i` does
    rewrite_in_place,            // truncate and write a text of the same size, as `cp` does
    create,                      // create the missing file with THEIRS
    fail,                        // make the step fail with the case's error
    append_and_fail,             // append, then make the step fail with the case's error
    copy_over,                   // as `cp backup file` does: truncate and write BACKUP's first part, and the
                                 // rest only at the next check, so the call sees the file half written
    append_to_replaced,          // another process opens the file the call replaced (as one that looked
                                 // the name up before the rename does) and appends THEIRS
    append_to_both,              // as append_through_second_name, and THEIRS appended at the name too, to the
                                 // call's new file there
};

constexpr const char* START = "[App]\r\nkey=old\r\n[B]\r\nx=1\r\n";
constexpr const char* THEIRS = "[Theirs]\r\nk=1\r\n";
constexpr const char* REWRITTEN = "[App]\r\nkey=old\r\n[B]\r\nx=2\r\n";
constexpr const char* BACKUP = "[App]\r\nkey=old\r\n[B]\r\nx=1\r\n[Backup]\r\nb=1\r\n";
constexpr std::size_t BACKUP_FIRST_PART = 10;

struct race_case {
    const char* name;
    bool file_exists;      // START is there before the call, else nothing
    writer_moment moment;  // when the other writer acts
    act what;
    int times;          // how many of those moments it acts at
    int error;          // for act::fail
    bool second_call;   // a second call (App, "more", "1") follows
    bool written;       // what the call returns
    const char* after;  // the file afterwards
    // The file is leased, and the other writer (the appends) is a process of its own, whose open
    // waits on the lease; else no lease can be had, as on a file system without them.
    bool leased = false;
    bool no_exchange = false;        // the file system has neither exchange nor no-replace (EINVAL)
    const char* failed_at = "none";  // the step a call that returns 0 failed at
};

constexpr writer_moment BEFORE = writer_moment::before_check;
constexpr writer_moment PLACING = writer_moment::placing;
constexpr writer_moment AFTER = writer_moment::placed;
constexpr writer_moment SYNC = writer_moment::directory_sync;

// Rows the mounted file systems below run too.
const race_case LEASED_APPEND_BEFORE_THE_CHECK = {"LeasedAppendBeforeTheCheck",
                                                  true,
                                                  BEFORE,
                                                  act::append,
                                                  1,
                                                  0,
                                                  false,
                                                  true,
                                                  "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n",
                                                  true};
// Where the lease stands in for reading the old file again, a writer that opens that file after
// the exchange (by a second name) still breaks it before the check: the exchange is undone, and
// the call waits for the writer and redoes its edit from what it left.
const race_case LEASED_SECOND_NAME_AFTER_THE_EXCHANGE = {"LeasedWriteThroughASecondNameAfterTheExchange",
                                                         true,
                                                         AFTER,
                                                         act::append_through_second_name,
                                                         1,
                                                         0,
                                                         false,
                                                         true,
                                                         "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n",
                                                         true};

const race_case RACE_CASES[] = {
    {"AppendBeforeTheCheck", true, BEFORE, act::append, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
    {"RenameBeforeTheCheck", true, BEFORE, act::rename_in, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
    {"SameSizeRewriteBeforeTheCheck", true, BEFORE, act::rewrite_in_place, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=2\r\n"},
    // Between the check and the swap: the swap shows what it displaced.
    {"RenameAfterTheCheck", true, PLACING, act::rename_in, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
    {"AppendAfterTheCheck", true, PLACING, act::append, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
    // A writer that opened the old file before the swap and writes after it.
    {"WriteToTheReplacedFile", true, AFTER, act::open_then_append, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
    {"CreatedAfterTheCheck", false, PLACING, act::create, 1, 0, false, true, "[Theirs]\r\nk=1\r\n[App]\r\nkey=new\r\n"},
    // A file system without the swap: a plain rename, and the old file's descriptor tells.
    {"NoExchange", true, PLACING, act::fail, 1, EINVAL, false, true, "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n"},
    {"NoExchangeAndAnAppendAfterTheCheck", true, PLACING, act::append_and_fail, 1, EINVAL, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
    // A writer that renames a new file in before every check: an append alone would join the edit.
    {"WriterThatNeverStops", true, BEFORE, act::rename_in, 100, 0, false, false,
     "[App]\r\nkey=old\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n"
     "[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n",
     false, false, "attempts"},
    // Between one call's rename and the next call.
    {"AppendBetweenCalls", true, SYNC, act::append, 1, 0, true, true,
     "[App]\r\nkey=new\r\nmore=1\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
    {"DirectorySyncFails", true, SYNC, act::fail, 1, EIO, false, false, "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n", false,
     false, "sync"},
    {"DirectorySyncNotSupported", true, SYNC, act::fail, 100, EINVAL, true, true,
     "[App]\r\nkey=new\r\nmore=1\r\n[B]\r\nx=1\r\n"},
    // With a lease, an opener for writing waits until the call gives it up. Seen before the
    // exchange, or just after it (the exchange undone), the break makes the call give way, wait
    // for the writer to close the file, and redo its edit from what the writer left.
    LEASED_APPEND_BEFORE_THE_CHECK,
    {"LeasedAppendAfterTheCheck", true, PLACING, act::append, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", true},
    // A leased writer at every check no longer makes the call give way: its first append, waited
    // out after the exchange, is carried over, and there is no second check.
    {"LeasedWriterThatNeverStops", true, BEFORE, act::append, 100, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", true},
    // Without the exchange too, a writer that opens the file while the call renames over it is
    // seen by its lease: the old file goes back to the name, and the writer finishes there.
    {"LeasedAppendAfterTheCheckWithoutTheExchange", true, PLACING, act::append, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", true, true},
    LEASED_SECOND_NAME_AFTER_THE_EXCHANGE,
    // Ready to write at each check, it meets one: what it wrote there is carried over.
    {"LeasedWriteThroughASecondNameAtEachCheck", true, AFTER, act::append_through_second_name, 3, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", true},
    // A writer of the old file caught by the lease after the exchange or the plain rename, and
    // another append to the new file at the name meanwhile: the old file's write is carried over
    // and the new file keeps the other; before, the old file went back to the name, and the
    // new file's append was dropped with it.
    {"LeasedWritesToTheOldAndTheNewFile", true, AFTER, act::append_to_both, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n", true},
    {"LeasedWritesToTheOldAndTheNewFileWithoutTheExchange", true, AFTER, act::append_to_both, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n", true, true},
    // A writer that found the old file before the rename opens it after: its open breaks the
    // lease, the call waits for it to close the file and carries over what it wrote.
    {"LeasedWriterOfTheReplacedFile", true, SYNC, act::append_to_replaced, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", true},
    {"LeasedWriterOfTheReplacedFileWithoutTheExchange", true, SYNC, act::append_to_replaced, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", true, true},
    // A copy over the file while the exchange puts the new one in: the copy goes back and finishes.
    {"CopyOverInTwoWrites", true, PLACING, act::copy_over, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Backup]\r\nb=1\r\n"},
    // Without the exchange: the basis's second name across a plain rename, checked as after one.
    {"NoExchangeRenameBeforeTheLink", true, PLACING, act::rename_in, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", false, true},
    {"NoExchangeCopyOverInTwoWrites", true, PLACING, act::copy_over, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Backup]\r\nb=1\r\n", false, true},
    {"NoExchangeWriteToTheReplacedFile", true, AFTER, act::open_then_append, 1, 0, false, true,
     "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", false, true},
    {"NoExchangeAppendAtEveryPlacing", true, PLACING, act::append, 3, 0, true, true,
     "[App]\r\nkey=new\r\nmore=1\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n", false,
     true},
    {"NoExchangeSecondCall", true, SYNC, act::append, 1, 0, true, true,
     "[App]\r\nkey=new\r\nmore=1\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", false, true},
    // Without the no-replace, a hard link is one.
    {"NoNoReplaceCreatedAfterTheCheck", false, PLACING, act::create, 1, 0, false, true,
     "[Theirs]\r\nk=1\r\n[App]\r\nkey=new\r\n", false, true},
    {"NoNoReplace", false, PLACING, act::fail, 1, EINVAL, false, true, "[App]\r\nkey=new\r\n", false, true},
};

void PrintTo(const race_case& c, std::ostream* os) { *os << c.name; }

// The hook's view of the running case.
const race_case* running = nullptr;
std::string running_file;
std::string second_name;  // a hard link of running_file in another directory, for act::append_through_second_name
std::string held_path;    // what act::open_then_append and open_then_rewrite open; running_file when empty
int acted = 0;
int held_fd = -1;

void append_to(int fd) {
    const std::string text = THEIRS;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::vector<pid_t> writers;

// Waits for the other writers' processes; each must have written what it was to write.
void wait_for_writers() {
    for (const pid_t writer : writers) {
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other writer failed";
    }
    writers.clear();
}

// The inode the name held when the call began: the file it replaces.
ino_t replaced_inode = 0;

// True once the kernel shows the lease on the file of inode number breaking: an opener for
// writing waits on it.
bool lease_breaking(ino_t number) {
    const std::string inode = ":" + std::to_string(number) + " ";
    for (int i = 0; i < 5000; ++i) {
        const std::string locks = read_file("/proc/locks");
        std::string::size_type start = 0;
        while (start < locks.size()) {
            const auto end = locks.find('\n', start);
            const std::string line = locks.substr(start, end == std::string::npos ? end : end - start);
            if (line.find("BREAKING") != std::string::npos && line.find(inode) != std::string::npos) return true;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        usleep(1000);
    }
    return false;
}

bool lease_breaking(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && lease_breaking(status.st_ino);
}

// Another process appends THEIRS through path; returns once it waits on the lease.
void append_from_another_process(const std::string& path) {
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string text = THEIRS;
        _exit(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    writers.push_back(writer);
    EXPECT_TRUE(lease_breaking(path)) << "the other writer's open never waited on the lease";
}

// Another process appends THEIRS to the file the call replaced, reached through this process's
// descriptor of it; returns once its open waits on the lease.
void append_to_replaced_from_another_process() {
    std::string path;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat status {};
        if (stat(entry.path().c_str(), &status) == 0 && status.st_ino == replaced_inode) {
            path = "/proc/" + std::to_string(getpid()) + "/fd/" + entry.path().filename().string();
        }
    }
    ASSERT_FALSE(path.empty()) << "no descriptor of the replaced file";
    append_from_another_process(path);
}

int act_as_other_writer(writer_moment moment) {
    const race_case& c = *running;
    if (moment == writer_moment::leasing) return c.leased ? 0 : EINVAL;
    if (moment == BEFORE && replaced_inode == 0) {
        struct stat status {};
        if (stat(running_file.c_str(), &status) == 0) replaced_inode = status.st_ino;
    }
    if ((c.what == act::open_then_append || c.what == act::open_then_append_and_close ||
         c.what == act::open_then_rewrite) &&
        held_fd < 0 && moment == BEFORE) {
        const int appending = c.what == act::open_then_rewrite ? 0 : O_APPEND;
        held_fd = open((held_path.empty() ? running_file : held_path).c_str(), O_WRONLY | appending | O_CLOEXEC);
    }
    if (c.what == act::copy_over && held_fd >= 0 && moment == BEFORE) {
        const std::string rest = std::string(BACKUP).substr(BACKUP_FIRST_PART);
        EXPECT_EQ(write(held_fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        close(held_fd);
        held_fd = -1;
    }
    if (moment != c.moment || acted >= c.times) return 0;
    ++acted;
    switch (c.what) {
    case act::append:
        if (c.leased) {
            append_from_another_process(running_file);
            return 0;
        }
        [[fallthrough]];
    case act::append_and_fail: {
        const int fd = open(running_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) append_to(fd), close(fd);
        return c.what == act::append_and_fail ? c.error : 0;
    }
    case act::open_then_append:
        if (held_fd >= 0) append_to(held_fd);
        return 0;
    case act::open_then_append_and_close:
        if (held_fd >= 0) append_to(held_fd), close(held_fd);
        held_fd = -1;
        return 0;
    case act::open_then_rewrite: {
        const std::string text = REWRITTEN;
        EXPECT_EQ(pwrite(held_fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        return 0;
    }
    case act::append_through_second_name: append_from_another_process(second_name); return 0;
    case act::append_to_both: {
        append_from_another_process(second_name);
        const int fd = open(running_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) append_to(fd), close(fd);
        return 0;
    }
    case act::rename_in: {
        const std::string next = running_file + ".sed";
        write_file(next, read_file(running_file) + THEIRS);
        return rename(next.c_str(), running_file.c_str()) == 0 ? 0 : EIO;
    }
    case act::rewrite_in_place: write_file(running_file, REWRITTEN); return 0;
    case act::create: write_file(running_file, THEIRS); return 0;
    case act::copy_over:
        held_fd = open(running_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (held_fd >= 0) {
            EXPECT_EQ(write(held_fd, BACKUP, BACKUP_FIRST_PART), static_cast<ssize_t>(BACKUP_FIRST_PART));
        }
        return 0;
    case act::append_to_replaced: append_to_replaced_from_another_process(); return 0;
    case act::fail: return c.error;
    }
    return 0;
}

int other_writer(writer_moment moment) {
    const int result = act_as_other_writer(moment);
    return running->no_exchange && moment == PLACING ? EINVAL : result;
}

class WriterRace : public ::testing::TestWithParam<race_case> {
protected:
    void SetUp() override {
        // The kernel tells of a broken lease by SIGIO as well, which would end the test.
        signal(SIGIO, SIG_IGN);
        dir = make_temp_directory();
        ASSERT_FALSE(dir.empty());
        file = dir + "/orthoshim.ini";
    }
    void TearDown() override {
        set_writer_hook(nullptr);
        running = nullptr;
        if (held_fd >= 0) close(held_fd);
        held_fd = -1;
        remove_tree(dir);
        if (!second_dir.empty()) remove_tree(second_dir);
        second_name.clear();
    }

    std::string dir;
    std::string file;
    std::string second_dir;  // holds second_name, so dir holds only what the call leaves
};

// Runs c's call (and second call) on file, START in it first where the case has it, with the other
// writer at its moments, and checks what it leaves. second_dir: an empty directory on the same file
// system for the case's second name, outside the file's directory or its subdirectory "second".
void race(const race_case& c, const std::string& file, const std::string& second_dir) {
    if (c.file_exists) write_file(file, START);
    if (c.what == act::append_through_second_name || c.what == act::append_to_both) {
        second_name = second_dir + "/second.ini";
        ASSERT_EQ(link(file.c_str(), second_name.c_str()), 0) << std::strerror(errno);
    }
    running = &c;
    running_file = file;
    acted = 0;
    replaced_inode = 0;
    set_writer_hook(other_writer);
    bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
    if (c.second_call) written = WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0 && written;
    set_writer_hook(nullptr);
    wait_for_writers();
    EXPECT_GE(acted, 1) << "the other writer never acted";
    EXPECT_EQ(written, c.written);
    if (!written) {
        EXPECT_STREQ(step_name(last_failed_step()), c.failed_at);
    }
    EXPECT_EQ(read_file(file), c.after);
    // No temporary file is left.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.substr(0, file.rfind('/')))) {
        if (entry.path().filename() != "second") names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"orthoshim.ini"});
}

TEST_P(WriterRace, NothingOfTheOtherWriterIsLost) {
    const race_case& c = GetParam();
    if (c.what == act::append_through_second_name || c.what == act::append_to_both) {
        second_dir = make_temp_directory();
    }
    race(c, file, second_dir);
}

INSTANTIATE_TEST_SUITE_P(Moments, WriterRace, ::testing::ValuesIn(RACE_CASES),
                         [](const ::testing::TestParamInfo<race_case>& param) {
                             return std::string(param.param.name);
                         });

// A carry-over's own file: the call put it at the name, and a writer that opens it there before
// the carried edit replaces it may write only after that, as one does that found the file by name
// and is slow to write. Leased when the carry-over begins, like a file read at the name, it makes
// the call wait for that writer and carry what it wrote; before, that file had no lease, the
// writer's open did not wait, and its section went with the replaced file.
int carry_round = 0;

// Another process opens path for writing, then after 100 ms appends THEIRS (or, rewriting,
// writes REWRITTEN over the start) and closes it; returns once its open has had time to begin.
void write_later_from_another_process(const std::string& path, bool rewrite) {
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(path.c_str(), O_WRONLY | (rewrite ? 0 : O_APPEND) | O_CLOEXEC);
        usleep(100000);
        const std::string text = rewrite ? REWRITTEN : THEIRS;
        _exit(fd >= 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    writers.push_back(writer);
    usleep(20000);
}

int slow_writers(writer_moment moment) {
    // The first call's late look meets a rewrite of the file it replaced: a carry-over.
    if (moment == SYNC && carry_round == 0) {
        ++carry_round;
        write_later_from_another_process(second_name, true);
    } else if (moment == BEFORE && carry_round == 1) {
        // The carry-over's check: the name is the file the call placed.
        ++carry_round;
        write_later_from_another_process(running_file, false);
    }
    return 0;
}

TEST(CarryOver, WaitsForAWriterOfTheFileItReplaces) {
    signal(SIGIO, SIG_IGN);
    reset_run();
    const std::string dir = make_temp_directory();
    const std::string other = make_temp_directory();
    ASSERT_FALSE(dir.empty() || other.empty());
    const std::string file = dir + "/orthoshim.ini";
    write_file(file, START);
    second_name = other + "/second.ini";
    ASSERT_EQ(link(file.c_str(), second_name.c_str()), 0) << std::strerror(errno);
    running_file = file;
    carry_round = 0;
    set_writer_hook(slow_writers);
    const bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
    set_writer_hook(nullptr);
    wait_for_writers();
    EXPECT_EQ(carry_round, 2) << "no carry-over";
    EXPECT_TRUE(written);
    EXPECT_EQ(read_file(file), "[App]\r\nkey=new\r\n[B]\r\nx=2\r\n[Theirs]\r\nk=1\r\n");
    EXPECT_EQ(directory_names(dir), std::set<std::string>{"orthoshim.ini"});
    second_name.clear();
    remove_tree(dir);
    remove_tree(other);
}

// The caller itself has the file open for writing (as a close that failed under strace's fault
// injection leaves it): the kernel refuses every lease then, so the call goes on with the content
// checks instead of waiting out the run's wait for itself and failing.
TEST(OwnDescriptor, CallersOwnWriterDoesNotStopTheCall) {
    const std::string dir = make_temp_directory();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/orthoshim.ini";
    write_file(file, START);
    const int own = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    EXPECT_NE(WritePrivateProfileStringA("App", "key", "new", file.c_str()), 0);
    close(own);
    EXPECT_EQ(read_file(file), "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n");
    remove_tree(dir);
}

// The same races on real file systems, with their own answers to the exchange and to hard links.
// Where there is neither, the look just before the plain rename, by content too, sees each.
struct mount_case {
    race_case race;
    bool appends;  // the other writer appends (O_APPEND)
};

const mount_case MOUNT_CASES[] = {
    {{"RenameAfterTheCheck", true, PLACING, act::rename_in, 1, 0, false, true,
      "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
     false},
    {{"AppendAfterTheCheck", true, PLACING, act::append, 1, 0, false, true,
      "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
     true},
    {{"CopyOverInTwoWrites", true, PLACING, act::copy_over, 1, 0, false, true,
      "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Backup]\r\nb=1\r\n"},
     false},
    // An append at each of eight checks, as a writer no lease sees (on another machine) makes
    // while calls go on: what it appended before a check joins the new file, which is checked
    // again. The first attempt's takes run out, the second's do not. Before, every attempt found
    // the file grown, and after eight the call gave way.
    {{"AppendAtEightChecks", true, BEFORE, act::append, 8, 0, false, true,
      "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n"
      "[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n[Theirs]\r\nk=1\r\n"},
     true},
    // The kernel answers EEXIST itself for a name it knows, with or without the file system.
    {{"CreatedAfterTheCheck", false, PLACING, act::create, 1, 0, false, true,
      "[Theirs]\r\nk=1\r\n[App]\r\nkey=new\r\n"},
     false},
};

void PrintTo(const mount_case& c, std::ostream* os) { *os << c.race.name; }

class FileSystemRace : public ::testing::TestWithParam<std::tuple<file_system_kind, mount_case>> {
protected:
    void SetUp() override {
        MOUNT_OR_SKIP(disk, std::get<0>(GetParam()), "");
        home = disk.dir() + "/home";
        file = home + "/orthoshim.ini";
        ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    }
    void TearDown() override {
        set_writer_hook(nullptr);
        running = nullptr;
        if (held_fd >= 0) close(held_fd);
        held_fd = -1;
        // The run's turn holds the directory open: the mount could only be detached, its driver
        // serving on until the process ends.
        reset_run();
    }

    scratch_mount disk;
    std::string home;
    std::string file;
};

TEST_P(FileSystemRace, NothingOfTheOtherWriterIsLostWhereTheFileSystemCanTell) {
    const race_case& c = std::get<1>(GetParam()).race;
    if (c.file_exists) write_file(file, START);
    running = &c;
    running_file = file;
    acted = 0;
    replaced_inode = 0;
    set_writer_hook(other_writer);
    const bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
    set_writer_hook(nullptr);
    EXPECT_GE(acted, 1) << "the other writer never acted";
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(read_file(file), c.after);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"orthoshim.ini"});
}

// fusefat answers EPERM to every O_APPEND write and can hang in the close of a truncated file
// another was renamed over, whoever renames (docs/reliability.md): it has no row here. Nor has
// encfs: a file still open when it is renamed over stands as .fuse_hiddenNNN until its last close,
// which the call waits out, and here the other writer holding it is this very process, waiting in
// the call (HiddenWhileOpen/CopyOverRacingRun.encfs_* races real copiers there). rclone without its cache, over a
// folder or WebDAV, answers ESPIPE to every O_APPEND write, and smbnetfs EIO to every O_APPEND open (its share then
// answers EIO to everything for about 3 s): no appending row there.
std::vector<std::tuple<file_system_kind, mount_case>> racing_cases() {
    std::vector<std::tuple<file_system_kind, mount_case>> cases;
    for (const file_system_kind& kind : file_system_kinds()) {
        const std::string name = kind.name;
        if (name == "fusefat" || name == "encfs") continue;
        const bool appends = name != "rclone_cache_off" && name != "webdav_rclone_cache_off" && name != "smb";
        for (const mount_case& c : MOUNT_CASES) {
            if (appends || !c.appends) cases.emplace_back(kind, c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemRace, ::testing::ValuesIn(racing_cases()),
                         [](const ::testing::TestParamInfo<std::tuple<file_system_kind, mount_case>>& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    std::get<1>(param.param).race.name;
                         });

// Where a file open when renamed over stands under a hidden name (encfs, sshfs), a writer that
// opened the old file before the rename, appends to it after and closes it is seen through the
// private name, and its bytes are carried over. Before, encfs ended a read of that name at the
// size it had cached for it before the append: the basis looked unchanged, and the append went
// with the private name (HiddenWhileOpen/CopyOverRacingRun.encfs_StreamedCopy lost a copy so, in
// about 1 of 30 runs beside other tests, 9 of 48 under strace).
INSTANTIATE_TEST_SUITE_P(
    HiddenWhileOpen, FileSystemRace,
    ::testing::Combine(::testing::Values(kind_named("encfs"), kind_named("sshfs")),
                       ::testing::Values(mount_case{
                           {"AppendToTheReplacedFileThenClose", true, AFTER, act::open_then_append_and_close, 1, 0,
                            false, true, "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
                           true})),
    [](const ::testing::TestParamInfo<std::tuple<file_system_kind, mount_case>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).race.name;
    });

// Where the edit is written at the name (davfs2), an append just after it is in the file itself:
// the call is done. Before, it took the append for one into a replaced file and failed.
INSTANTIATE_TEST_SUITE_P(
    WrittenAtTheName, FileSystemRace,
    ::testing::Values(std::make_tuple(kind_named("webdav_davfs2"),
                                      mount_case{{"AppendAfterTheRewrite", true, AFTER, act::append, 1, 0, false, true,
                                                  "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n"},
                                                 true})),
    [](const ::testing::TestParamInfo<std::tuple<file_system_kind, mount_case>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).race.name;
    });

// SMB refuses to move or remove a file someone has open (EBUSY), and a FUSE client hands a close on
// to its server after close() has returned, so the run's own files can be refused for a moment
// after it let go of them. Here another process holds one open just then: the new file, as the
// call's check finds the settings file rewritten and makes another, or as the call renames it;
// the run record, as the call ends; or the settings file, as the call replaces it. Before, the new
// file given up and the record were left on the share (their removal was tried once); the call
// that renamed the held new file lost the settings file, since smbnetfs removes the file at the
// name before it moves the new one, and the move was refused; a held settings file failed the
// call.
struct held_case {
    const char* name;
    writer_moment moment;  // when the other process opens it
    const char* ending;    // of the name it opens
    bool rewrite;          // the settings file is rewritten then too
    const char* after;
};

const held_case HELD_CASES[] = {
    {"NewFileGivenUp", BEFORE, ".tmp", true, "[App]\r\nkey=new\r\n[B]\r\nx=2\r\n"},
    {"RunRecord", SYNC, "-lock", false, "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n"},
    {"NewFileAsItIsRenamed", PLACING, ".tmp", false, "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n"},
    {"SettingsFileAsItIsReplaced", PLACING, ".ini", false, "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n"},
};

void PrintTo(const held_case& c, std::ostream* os) { *os << c.name; }

const held_case* holding = nullptr;
int held_moments = 0;
std::string held_home;

// Another process opens path and holds it open for ms milliseconds, from before this returns; the
// test waits for it with the other writers.
void hold_for(const std::string& path, int ms = 400) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const char byte = fd >= 0 ? 'y' : 'n';
        std::ignore = write(ready[1], &byte, 1);
        usleep(static_cast<useconds_t>(ms) * 1000);
        _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 'y') << "the other process could not open " << path;
    writers.push_back(holder);
}

// The share's home, START in its settings file: held_home and running_file.
void start_home_on(const scratch_mount& share) {
    held_home = share.dir() + "/home";
    ASSERT_EQ(mkdir(held_home.c_str(), 0777), 0) << std::strerror(errno);
    running_file = held_home + "/orthoshim.ini";
    write_file(running_file, START);
}

// The path of the file in held_home whose name ends so; "" (and a failure) where there is none.
std::string held_home_file_ending(const std::string& ending) {
    std::string held;
    for (const std::string& name : directory_names(held_home)) {
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            held = held_home + "/" + name;
        }
    }
    EXPECT_FALSE(held.empty()) << "nothing ending " << ending << " beside the settings file:" << listing(held_home);
    return held;
}

int hold_for_a_moment(writer_moment moment) {
    if (moment != holding->moment || held_moments++ != 0) return 0;
    const std::string held = held_home_file_ending(holding->ending);
    if (!held.empty()) hold_for(held);
    if (holding->rewrite) write_file(running_file, REWRITTEN);
    return 0;
}

class SmbHeldForAMoment : public ::testing::TestWithParam<held_case> {};

TEST_P(SmbHeldForAMoment, IsStillRemoved) {
    scratch_mount share;
    MOUNT_OR_SKIP(share, kind_named("smb"), "");
    start_home_on(share);
    holding = &GetParam();
    held_moments = 0;
    set_writer_hook(hold_for_a_moment);
    const bool written = WritePrivateProfileStringA("App", "key", "new", running_file.c_str()) != 0;
    set_writer_hook(nullptr);
    wait_for_writers();
    EXPECT_GE(held_moments, 1) << "the moment never came";
    EXPECT_TRUE(written);
    EXPECT_EQ(read_file(running_file), GetParam().after);
    EXPECT_EQ(directory_names(share.backing() + "/home"), std::set<std::string>{"orthoshim.ini"});
    reset_run();
}

INSTANTIATE_TEST_SUITE_P(Files, SmbHeldForAMoment, ::testing::ValuesIn(HELD_CASES),
                         [](const ::testing::TestParamInfo<held_case>& param) { return param.param.name; });

// Held past the run's wait as the call renames it, the new file is refused the name, which
// smbnetfs has emptied already: it is the only file left with the user's sections. Before, the
// call gave it up with the name empty, and the next run wrote the defaults alone; now the call
// keeps it and fails, and the next run puts it back.
int hold_new_file_past_the_wait(writer_moment moment) {
    if (moment != PLACING || held_moments++ != 0) return 0;
    const std::string held = held_home_file_ending(".tmp");
    if (!held.empty()) hold_for(held, 11000);
    return 0;
}

TEST(SmbNewFileHeldPastTheWait, IsPutBackByTheNextRun) {
    scratch_mount share;
    MOUNT_OR_SKIP(share, kind_named("smb"), "");
    start_home_on(share);
    // The call in a process of its own, gone once it has failed, as a run is.
    const pid_t run = fork();
    if (run == 0) {
        held_moments = 0;
        set_writer_hook(hold_new_file_past_the_wait);
        const bool written = WritePrivateProfileStringA("App", "key", "new", running_file.c_str()) != 0;
        const bool at_place = std::string(step_name(last_failed_step())) == "place";
        wait_for_writers();
        _exit(!written && at_place && held_moments > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the call did not fail at its rename";
    const program_result next = run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + held_home}), "/");
    EXPECT_EQ(next.exit_status, 1) << next.err;
    const std::string after = read_file(running_file);
    EXPECT_EQ(after.rfind("[App]\r\nkey=new\r\n[B]\r\nx=1\r\n", 0), 0u) << after;
    EXPECT_EQ(directory_names(share.backing() + "/home"), std::set<std::string>{"orthoshim.ini"});
}

// The same for a killed run's leftover, which the next run's scan opens, closes and then removes
// or moves to a recovery name: a client that hands the scan's close on late, or another process
// that has the file open just then, made SMB refuse it, and the leftover stayed on the share
// (a killed run's new file, in one CI run).
struct held_leftover_case {
    const char* name;
    const char* bytes;  // an empty new file is the run's own; any other, unmarked, is kept
    std::size_t kept;   // recovery names beside the settings file after the run
};

const held_leftover_case HELD_LEFTOVER_CASES[] = {
    {"Removed", "", 0},
    {"Kept", "[Copy]\r\nbytes=of someone\r\n", 1},
};

void PrintTo(const held_leftover_case& c, std::ostream* os) { *os << c.name; }

class SmbLeftoverHeldForAMoment : public ::testing::TestWithParam<held_leftover_case> {};

TEST_P(SmbLeftoverHeldForAMoment, IsStillDealtWith) {
    scratch_mount share;
    MOUNT_OR_SKIP(share, kind_named("smb"), "");
    start_home_on(share);
    const std::string leftover = held_home + "/.orthoshim.ini.orthoshim-init-KiLLed.tmp";
    write_file(leftover, GetParam().bytes);
    hold_for(leftover);
    const bool written = WritePrivateProfileStringA("App", "key", "new", running_file.c_str()) != 0;
    wait_for_writers();
    EXPECT_TRUE(written);
    EXPECT_EQ(read_file(running_file), "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n");
    std::size_t kept = 0;
    for (const std::string& name : directory_names(share.backing() + "/home")) {
        if (name.rfind("orthoshim.ini.kept-", 0) == 0) {
            ++kept;
            EXPECT_EQ(read_file(share.backing() + "/home/" + name), GetParam().bytes);
        } else {
            EXPECT_EQ(name, "orthoshim.ini") << "left on the share";
        }
    }
    EXPECT_EQ(kept, GetParam().kept);
    reset_run();
}

INSTANTIATE_TEST_SUITE_P(Files, SmbLeftoverHeldForAMoment, ::testing::ValuesIn(HELD_LEFTOVER_CASES),
                         [](const ::testing::TestParamInfo<held_leftover_case>& param) { return param.param.name; });

// A writer on another machine (a second sshfs mount of the folder, whose opens no lease here
// sees) that opened the file before a call's rename writes to the old file after it: once just
// after the rename, seen by the call's look at the old file through its private name, and again
// just after that look, before the private name goes. Or an earlier call of the run saw such a
// writer, and this call's look finds nothing yet. Before, the later bytes went with the private
// name: a loaded machine's appender on the other machine lost 2 to 7 sections in 1000 so.
struct late_writer_case {
    const char* name;
    bool earlier_call;  // the writer's first bytes land in an earlier call's old file
    const char* after;
};

constexpr const char* LATER = "[Later]\r\nl=1\r\n";

const late_writer_case LATE_WRITER_CASES[] = {
    {"AfterItsFirstBytesWereSeen", false, "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n[Later]\r\nl=1\r\n"},
    {"OnceAnEarlierCallSawIt", true,
     "[App]\r\nkey=new\r\nmore=1\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n[Later]\r\nl=1\r\n"},
};

void PrintTo(const late_writer_case& c, std::ostream* os) { *os << c.name; }

std::string there_file;  // the settings file through the other machine's mount
int there_fd = -1;
const char* first_bytes = nullptr;  // written just after the rename, when not null
const char* later_bytes = nullptr;  // written just after the look at the old file, when not null
int late_writes = 0;

void write_there(const char* text) {
    const std::string bytes = text;
    EXPECT_EQ(write(there_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(fsync(there_fd), 0) << std::strerror(errno);
    ++late_writes;
}

int write_from_the_other_machine(writer_moment moment) {
    if (moment == PLACING && there_fd < 0) {
        there_fd = open(there_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(there_fd, 0) << std::strerror(errno);
    } else if (moment == AFTER && there_fd >= 0 && first_bytes != nullptr) {
        write_there(first_bytes);
        first_bytes = nullptr;
    } else if (moment == writer_moment::replaced_read && there_fd >= 0) {
        if (later_bytes != nullptr) write_there(later_bytes);
        later_bytes = nullptr;
        close(there_fd);
        there_fd = -1;
    }
    return 0;
}

// A home on an SFTP folder that another machine mounts too: file is the settings file as this
// machine's calls reach it, there_file the same through the other machine, served the folder on
// the server.
class TwoMachineHome : public ::testing::Test {
protected:
    void SetUp() override {
        MOUNT_OR_SKIP(disk, kind_named("sshfs"), "");
        ASSERT_TRUE(disk.mount_other_machine()) << disk.why();
        served = disk.backing() + "/home";
        ASSERT_EQ(mkdir((disk.dir() + "/home").c_str(), 0777), 0) << std::strerror(errno);
        file = disk.dir() + "/home/orthoshim.ini";
        there_file = disk.other_dir() + "/home/orthoshim.ini";
    }

    scratch_mount disk;
    std::string served;
    std::string file;
};

class LateWriterOnTheOtherMachine : public TwoMachineHome, public ::testing::WithParamInterface<late_writer_case> {};

TEST_P(LateWriterOnTheOtherMachine, IsCarriedOverBeforeTheOldFileGoes) {
    const late_writer_case& c = GetParam();
    write_file(file, START);
    late_writes = 0;
    first_bytes = THEIRS;
    later_bytes = c.earlier_call ? nullptr : LATER;
    set_writer_hook(write_from_the_other_machine);
    bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
    if (c.earlier_call) {
        later_bytes = LATER;
        written = written && WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0;
    }
    set_writer_hook(nullptr);
    if (there_fd >= 0) close(there_fd);
    there_fd = -1;
    EXPECT_EQ(late_writes, 2) << "the other machine's writer did not write twice";
    EXPECT_TRUE(written) << step_name(last_failed_step());
    EXPECT_EQ(read_file(served + "/orthoshim.ini"), c.after);
    // sshfs hides a file still open when it is removed until its close reaches it, which FUSE
    // hands on after close() returned: the private name, read just before it goes, may stand so
    // for a moment.
    EXPECT_EQ(settled_names(served), std::set<std::string>{"orthoshim.ini"});
    reset_run();
}

INSTANTIATE_TEST_SUITE_P(Sshfs, LateWriterOnTheOtherMachine, ::testing::ValuesIn(LATE_WRITER_CASES),
                         [](const ::testing::TestParamInfo<late_writer_case>& param) { return param.param.name; });

// The kernel shows a reader a write that crosses a page boundary a page at a time: an appender's
// section may be read up to the boundary, its header alone, with its line still to come. Here the
// call reads the file as such a reader may, its size a multiple of 4096 and its last section's
// header without its line; the other machine's writer then writes the rest of that section to the
// old file through the handle it opened before the rename, and its next section to the file now
// at the name. Before, the rest was appended in place after that next section: the last section
// torn from its line ("[Late]" with "[Next]"'s line and its own after it), as an appender on the
// other machine showed in sanitizer runs.
int split_write_hook(writer_moment moment) {
    // Once: a call that carries the rest over places again.
    if (late_writes == 2) return 0;
    if (moment == PLACING && there_fd < 0) {
        there_fd = open(there_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(there_fd, 0) << std::strerror(errno);
    } else if (moment == AFTER && there_fd >= 0) {
        write_there("n=1\r\n");
        close(there_fd);
        there_fd = -1;
        const int next = open(there_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(next, 0) << std::strerror(errno);
        const std::string section = "[Next]\r\nm=1\r\n";
        EXPECT_EQ(write(next, section.data(), section.size()), static_cast<ssize_t>(section.size()));
        EXPECT_EQ(close(next), 0);
        ++late_writes;
    }
    return 0;
}

using SplitWriteOnTheOtherMachine = TwoMachineHome;

TEST_F(SplitWriteOnTheOtherMachine, IsCarriedOverWhole) {
    // The user's sections, then the header of the section being written, ending at 8192 bytes.
    const std::string header = "[Late]\r\n";
    std::string start = START;
    start += "; " + std::string(8192 - start.size() - header.size() - 4, 'n') + "\r\n";
    start += header;
    ASSERT_EQ(start.size(), 8192u);
    write_file(file, start);
    late_writes = 0;
    set_writer_hook(split_write_hook);
    const bool written = WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0;
    set_writer_hook(nullptr);
    if (there_fd >= 0) close(there_fd);
    there_fd = -1;
    EXPECT_EQ(late_writes, 2) << "the other machine's writer did not write twice";
    EXPECT_TRUE(written) << step_name(last_failed_step());
    // The edit keeps the size, so the sections stand where they stood.
    std::string edited = start;
    edited.replace(edited.find("key=old"), 7, "key=new");
    const std::string after = read_file(served + "/orthoshim.ini");
    const std::size_t tail = start.size() - header.size();
    EXPECT_EQ(after.compare(0, tail, edited, 0, tail), 0) << "the user's sections changed";
    EXPECT_EQ(after.substr(std::min(tail, after.size())), "[Late]\r\nn=1\r\n[Next]\r\nm=1\r\n");
    EXPECT_EQ(settled_names(served), std::set<std::string>{"orthoshim.ini"});
    reset_run();
}

// Where a lease stands in for the content checks, and where it must not: a fresh tmpfs, where it
// sees every writer, and the kernel's overlayfs (over a tmpfs), where a write to the file in the
// upper directory leaves the lease on the file above unbroken. There the content checks must
// still find it.
enum class mounted_kind { tmpfs, overlay };

struct mounted_race {
    mounted_kind kind;
    race_case race;
    bool under_the_layer;  // the descriptor opened at the first moment is of the file in the upper
                           // directory
};

const mounted_race MOUNTED_RACES[] = {
    {mounted_kind::tmpfs, LEASED_SECOND_NAME_AFTER_THE_EXCHANGE, false},
    {mounted_kind::tmpfs, LEASED_APPEND_BEFORE_THE_CHECK, false},
    {mounted_kind::overlay, LEASED_SECOND_NAME_AFTER_THE_EXCHANGE, false},
    // Under the layer: an append shows in the size, a rewrite of the same size only in the bytes.
    {mounted_kind::overlay,
     {"LeasedAndAppendedUnderTheLayerAfterTheExchange", true, AFTER, act::open_then_append, 1, 0, false, true,
      "[App]\r\nkey=new\r\n[B]\r\nx=1\r\n[Theirs]\r\nk=1\r\n", true},
     true},
    {mounted_kind::overlay,
     {"LeasedAndRewrittenUnderTheLayerAfterTheExchange", true, AFTER, act::open_then_rewrite, 1, 0, false, true,
      "[App]\r\nkey=new\r\n[B]\r\nx=2\r\n", true},
     true},
    {mounted_kind::overlay,
     {"LeasedAndRewrittenUnderTheLayerBeforeTheLateLook", true, SYNC, act::open_then_rewrite, 1, 0, false, true,
      "[App]\r\nkey=new\r\n[B]\r\nx=2\r\n", true},
     true},
};

std::string mounted_name(const mounted_race& c) {
    return std::string(c.kind == mounted_kind::tmpfs ? "tmpfs_" : "overlay_") + c.race.name;
}

void PrintTo(const mounted_race& c, std::ostream* os) { *os << mounted_name(c); }

// A fresh tmpfs, or an overlay whose layers are on one of their own (an overlay cannot have
// its upper directory on every file system, a container's overlay root among them), unmounted
// and removed when it goes.
class kernel_mount {
public:
    kernel_mount() = default;
    kernel_mount(const kernel_mount&) = delete;
    kernel_mount& operator=(const kernel_mount&) = delete;
    ~kernel_mount() {
        for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
        if (!root_.empty()) remove_tree(root_);
    }

    // Mounts one at point; on failure why says what the machine lacks, and device_missing
    // whether it is the kernel's (no such file system), which no set-up can add.
    bool mount(mounted_kind kind) {
        root_ = make_temp_directory();
        if (root_.empty()) return why = "no temporary directory", false;
        point = root_ + "/mount";
        const std::string layers = root_ + "/layers";
        for (const std::string& made : {point, layers}) {
            if (mkdir(made.c_str(), 0755) != 0) return why = "cannot make " + made, false;
        }
        if (kind == mounted_kind::tmpfs) return mount_at("tmpfs", point, "size=4m,mode=0755");
        if (!mount_at("tmpfs", layers, "size=4m,mode=0755")) return false;
        upper = layers + "/upper";
        for (const std::string& made : {layers + "/lower", upper, layers + "/work"}) {
            if (mkdir(made.c_str(), 0755) != 0) return why = "cannot make " + made, false;
        }
        return mount_at("overlay", point,
                        "lowerdir=" + layers + "/lower,upperdir=" + upper + ",workdir=" + layers + "/work");
    }

    std::string point;
    std::string upper;  // an overlay's upper directory
    std::string why;
    bool device_missing = false;

private:
    bool mount_at(const char* type, const std::string& at, const std::string& options) {
        if (::mount(type, at.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            device_missing = errno == ENODEV;
            why = std::string("mounting ") + type + " failed: " + std::strerror(errno);
            return false;
        }
        mounted_.push_back(at);
        return true;
    }

    std::string root_;
    std::vector<std::string> mounted_;  // in the order mounted
};

#define KERNEL_MOUNT_OR_SKIP(scratch, kind)                                   \
    do {                                                                      \
        if (!(scratch).mount(kind)) {                                         \
            if ((scratch).device_missing) GTEST_SKIP() << (scratch).why;      \
            SKIP_OR_FAIL_UNDER_CI((scratch).why << " (mounting needs root)"); \
        }                                                                     \
    } while (false)

class MountedRace : public ::testing::TestWithParam<mounted_race> {
protected:
    void SetUp() override {
        signal(SIGIO, SIG_IGN);
        KERNEL_MOUNT_OR_SKIP(disk, GetParam().kind);
        mount_point = disk.point;
        file = mount_point + "/orthoshim.ini";
        if (GetParam().under_the_layer) held_path = disk.upper + "/orthoshim.ini";
    }
    void TearDown() override {
        set_writer_hook(nullptr);
        running = nullptr;
        if (held_fd >= 0) close(held_fd);
        held_fd = -1;
        held_path.clear();
        second_name.clear();
    }

    kernel_mount disk;
    std::string mount_point;
    std::string file;
};

TEST_P(MountedRace, NothingOfTheOtherWriterIsLost) {
    // On the same file system: a hard link cannot cross a mount.
    const std::string second_dir = mount_point + "/second";
    ASSERT_EQ(mkdir(second_dir.c_str(), 0755), 0) << std::strerror(errno);
    race(GetParam().race, file, second_dir);
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountedRace, ::testing::ValuesIn(MOUNTED_RACES),
                         [](const ::testing::TestParamInfo<mounted_race>& param) { return mounted_name(param.param); });

// The writer's word on where a lease is the whole truth, on the file systems above and on the
// disk under the tests' temporary directory.
TEST(LeaseScope, SeesEveryWriterOnTmpfsAndNotThroughAnOverlay) {
    for (const mounted_kind kind : {mounted_kind::tmpfs, mounted_kind::overlay}) {
        kernel_mount disk;
        KERNEL_MOUNT_OR_SKIP(disk, kind);
        const int dir = open(disk.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0) << std::strerror(errno);
        EXPECT_EQ(profile_of(dir).lease_sees_every_writer, kind == mounted_kind::tmpfs) << disk.point;
        close(dir);
    }
}

// The late look's proof, asked of the kernel: a lease asked for again while still held is refused
// while a writer waits in its open for it to go (one that broke it after the look at it), so what
// that writer then leaves is read, whatever its size; with no writer it is granted.
TEST(LateLook, LeaseAskedForAgainTellsOfAWriterWaitingOnIt) {
    signal(SIGIO, SIG_IGN);
    const std::string dir = make_temp_directory();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/orthoshim.ini";
    write_file(file, START);
    const unique_fd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << std::strerror(errno);
    run_state r;
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a writer waiting on the lease" : "no writer");
        const unique_fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat opened {};
        ASSERT_EQ(fstat(fd.get(), &opened), 0) << std::strerror(errno);
        read_lease lease;
        ASSERT_EQ(lease.take(r, fd.get(), at.get(), "orthoshim.ini", opened).is, outcome::done);
        ASSERT_TRUE(lease.held()) << "no lease can be had here";
        pid_t other = -1;
        if (writer) {
            // The same size as START: only the bytes tell.
            other = fork();
            if (other == 0) {
                const int out = open(file.c_str(), O_WRONLY | O_CLOEXEC);
                const std::size_t size = std::strlen(REWRITTEN);
                _exit(out >= 0 && pwrite(out, REWRITTEN, size, 0) == static_cast<ssize_t>(size) ? 0 : 1);
            }
            ASSERT_GT(other, 0);
            ASSERT_TRUE(lease_breaking(file)) << "the other writer's open never waited on the lease";
        }
        EXPECT_EQ(lease.no_writer_now(), !writer);
        EXPECT_TRUE(lease.held());
        EXPECT_TRUE(lease.outwait_writers(r));
        EXPECT_FALSE(lease.held());
        if (writer) {
            int status = -1;
            ASSERT_EQ(waitpid(other, &status, 0), other);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(read_file(file), REWRITTEN);
        }
    }
    remove_tree(dir);
}

}  // namespace

namespace {

// Where other machines reach the home, each call holds the turn file and removes it at its end.
// One whose removal failed (a loaded FUSE server, once in a sanitizer run on cryfs) names this
// very run: the run's next call waited for it as for another run's, all the run's wait, then went
// on without a turn and left the file behind. The next call holds it instead, and it goes.
TEST(OwnTurnLeftBehind, IsTheNextCallsTurn) {
    scratch_mount share;
    MOUNT_OR_SKIP(share, kind_named("bindfs"), "");
    const std::string home = share.dir() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string file = home + "/orthoshim.ini";
    write_file(file, START);
    reset_run();
    ASSERT_TRUE(WritePrivateProfileStringA("App", "key", "new", file.c_str()) != 0) << step_name(last_failed_step());
    const std::string turn = home + "/.orthoshim.ini.orthoshim-init-turn";
    write_file(turn, "turn " + run_identity() + "\n");
    EXPECT_TRUE(WritePrivateProfileStringA("App", "more", "1", file.c_str()) != 0) << step_name(last_failed_step());
    EXPECT_EQ(read_file(file), "[App]\r\nkey=new\r\nmore=1\r\n[B]\r\nx=1\r\n");
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
    reset_run();
}

}  // namespace

// Between two calls another writer changes the file and leaves its size, times or inode as they
// were, or puts them back: the second call works from what the file holds now. (The writer takes
// nothing it kept of the file between calls for what the file holds; identity and timestamps are
// too coarse to tell two writes apart.) Only a file left empty is no state to go on from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "../common/run_program.h"
#include "../common/temp_home.h"
#include "platform/posix/profile/writer.h"
#include "platform/posix/profile/writer_hooks.h"
#include "platform/services.h"

namespace {

enum class change {
    in_place_same_size_older_time,  // only the modification time differs
    replaced_same_size_same_time,   // only the inode differs
    in_place_same_time,             // the modification time put back, as touch -r or rsync -t do
};

struct between_case {
    const char* what;
    change how;
    const char* other_text;  // what the other writer leaves in the file
};

constexpr const char* ours = "[App]\r\nkey=ours\r\n";

constexpr between_case between_cases[] = {
    {"in place, same size, older time", change::in_place_same_size_older_time, "[App]\r\nkey=them\r\n"},
    {"replaced, same size and time", change::replaced_same_size_same_time, "[App]\r\nkey=them\r\n"},
    {"in place, other size, same time", change::in_place_same_time, "[App]\r\nkey=theirs\r\n"},
    {"in place, same size, same time: only the change time tells", change::in_place_same_time, "[App]\r\nkey=them\r\n"},
};

void set_modified(const std::string& path, const struct timespec& when) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The other writer's change of the file the first call left, as c says.
void change_between_calls(const temp_home& temp, const between_case& c) {
    const std::string& file = temp.file;
    struct stat written {};
    ASSERT_EQ(stat(file.c_str(), &written), 0);
    switch (c.how) {
    case change::in_place_same_size_older_time: {
        write_file(file, c.other_text);
        struct timespec older = written.st_mtim;
        older.tv_sec -= 100;
        set_modified(file, older);
        break;
    }
    case change::replaced_same_size_same_time: {
        const std::string other = temp.home + "/other.ini";
        write_file(other, c.other_text);
        set_modified(other, written.st_mtim);
        ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
        break;
    }
    case change::in_place_same_time:
        write_file(file, c.other_text);
        set_modified(file, written.st_mtim);
        break;
    }
}

// The second call: a new key, or one whose edit changes nothing in what the first call left, made
// all the same in what the file holds now.
struct second_call {
    const char* what;
    const char* key;
    const char* value;
    const char* added;  // what it adds to the other writer's text; none: the file is ours again
};

constexpr second_call second_calls[] = {
    {"a new key", "next", "1", "next=1\r\n"},
    {"nothing new to the run", "key", "ours", nullptr},
};

TEST(BetweenCalls, FileChangedByAnotherWriterIsReadAgain) {
    for (const between_case& c : between_cases) {
        for (const second_call& second : second_calls) {
            SCOPED_TRACE(std::string(c.what) + "; then " + second.what);
            const temp_home temp;
            ASSERT_TRUE(temp.made());
            const std::string& file = temp.file;
            ASSERT_NE(WritePrivateProfileStringA("App", "key", "ours", file.c_str()), 0);
            ASSERT_EQ(read_file(file), ours);
            change_between_calls(temp, c);

            ASSERT_NE(WritePrivateProfileStringA("App", second.key, second.value, file.c_str()), 0);
            EXPECT_EQ(read_file(file), second.added != nullptr ? std::string(c.other_text) + second.added : ours);
        }
    }
}

// Edits in a row build on each other, a call that changes nothing among them.
TEST(BetweenCalls, CallsInARowSeeEachOther) {
    const temp_home temp;
    ASSERT_TRUE(temp.made());
    const std::string& file = temp.file;
    write_file(file, "; kept\n[A]\nx=1\n[B]\ny=2\n");
    EXPECT_NE(WritePrivateProfileStringA("Missing", nullptr, nullptr, file.c_str()), 0);
    EXPECT_NE(WritePrivateProfileStringA("A", "x", "3", file.c_str()), 0);
    EXPECT_NE(WritePrivateProfileStringA("B", nullptr, nullptr, file.c_str()), 0);
    EXPECT_NE(WritePrivateProfileStringA("A", "z", "4", file.c_str()), 0);
    EXPECT_EQ(read_file(file), "; kept\n[A]\nx=3\nz=4\n");
}

// The file a call placed stays leased until the next call (the writer's proof that no one wrote
// it), and a lease makes whoever opens the file for writing wait, for the kernel's
// lease-break-time (45 s) unless it is given up. It is given up as soon as someone opens the file,
// so a writer between calls, this process included, goes on at once. Five seconds is far from
// both: a writer that waits out the lease is a fault here, not a slow machine.
TEST(BetweenCalls, AWriterBetweenCallsDoesNotWaitOnTheLastCallsFile) {
    const temp_home temp;
    ASSERT_TRUE(temp.made());
    const std::string& file = temp.file;
    ASSERT_NE(WritePrivateProfileStringA("App", "key", "ours", file.c_str()), 0);
    ASSERT_NE(WritePrivateProfileStringA("App", "other", "1", file.c_str()), 0);
    const auto before = std::chrono::steady_clock::now();
    write_file(file, "[App]\r\nkey=them\r\n");
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    EXPECT_LT(waited.count(), 5000) << "the writer waited " << waited.count() << " ms";
    ASSERT_NE(WritePrivateProfileStringA("App", "next", "1", file.c_str()), 0);
    EXPECT_EQ(read_file(file), "[App]\r\nkey=them\r\nnext=1\r\n");
}

// The file the test's hook empties, once.
std::string emptied_file;

// A writer empties the file and writes nothing (a copy that failed after its open, as cp over
// rclone's WebDAV mount does): the next call works from what the run left, with the user's
// sections, not from nothing. Before, the file then held the second call's section alone.
TEST(BetweenCalls, FileLeftEmptyIsRebuiltFromTheLastStateTheRunSaw) {
    const temp_home temp;
    ASSERT_TRUE(temp.made());
    const std::string& file = temp.file;
    write_file(file, "[Mine]\r\nk=v\r\n");
    ASSERT_NE(WritePrivateProfileStringA("App", "key", "ours", file.c_str()), 0);
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    ASSERT_NE(WritePrivateProfileStringA("App", "next", "1", file.c_str()), 0);
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n[App]\r\nkey=ours\r\nnext=1\r\n");
    // Emptied within the run's first call, after its read and before its check: the call's read
    // is the state the run saw. Before, the run then wrote its sections alone.
    write_file(file, "[Mine]\r\nk=v\r\n");
    reset_run();
    emptied_file = file;
    set_writer_hook([](writer_moment moment) {
        // No lease, which this process's own truncate would wait on.
        if (moment == writer_moment::leasing) return EINVAL;
        if (moment == writer_moment::before_check && !emptied_file.empty()) {
            EXPECT_EQ(truncate(emptied_file.c_str(), 0), 0);
            emptied_file.clear();
        }
        return 0;
    });
    const BOOL first = WritePrivateProfileStringA("App", "key", "ours", file.c_str());
    set_writer_hook(nullptr);
    ASSERT_NE(first, 0);
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n[App]\r\nkey=ours\r\n");
    // Cut short but not empty, it holds someone's bytes: the next call goes on from them.
    write_file(file, "[Theirs]\r\nt=1\r\n");
    ASSERT_NE(WritePrivateProfileStringA("App", "last", "2", file.c_str()), 0);
    EXPECT_EQ(read_file(file), "[Theirs]\r\nt=1\r\n[App]\r\nlast=2\r\n");
}

}  // namespace

// Another user shares the settings directory: a root run (the victim) never follows a link that
// user planted where the kernel's protected-symlinks rule would not, never opens anything but a
// regular file, never removes a file that is not its own leftover, and a lock that user holds
// slows it but never stops it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "../common/expected_defaults.h"
#include "../common/skip_or_fail.h"
#include "support.h"

namespace {

const std::string SECRET = "[Root]\r\nown=file\r\n";
const std::string SAVE_FAILED = "設定保存失敗";
// The extended attribute the writer marks its own temporary files with.
constexpr const char* OWN_MARK = "user.orthoshim-init";

enum class who { root, user };
enum class target { roots_file, missing, fifo, device };

// Where the link is: the settings file itself, HOME, or the aspell directory in the documents
// folder. A directory link points at a directory holding the file (roots_file) or nowhere (missing).
enum class planted { file, home, aspell };

struct link_case {
    const char* name;
    mode_t dir_mode;  // of the directory holding the link
    who dir_owner;
    who link_owner;  // who planted the link
    target points_at;
    bool written;  // the run writes the target; otherwise it warns and changes nothing
    planted where = planted::file;
    const char* warning = "設定保存失敗";
};

const link_case LINK_CASES[] = {
    {"OtherUsersLinkInStickyDirectory", 01777, who::root, who::user, target::roots_file, false},
    {"OtherUsersDanglingLinkInStickyDirectory", 01777, who::root, who::user, target::missing, false},
    {"OtherUsersLinkToADevice", 01777, who::root, who::user, target::device, false},
    {"OwnLinkInStickyDirectory", 01777, who::root, who::root, target::roots_file, true},
    {"DirectoryOwnersLinkInStickyDirectory", 01777, who::user, who::user, target::roots_file, true},
    {"OtherUsersLinkInTheirOwnDirectory", 0755, who::user, who::user, target::roots_file, true},
    {"OwnLinkToAFifo", 0755, who::root, who::root, target::fifo, false},
    {"OwnLinkToADevice", 0755, who::root, who::root, target::device, false},
    {"OtherUsersLinkAsHomeInStickyDirectory", 01777, who::root, who::user, target::roots_file, false, planted::home},
    {"OtherUsersDanglingLinkAsHomeInStickyDirectory", 01777, who::root, who::user, target::missing, false,
     planted::home, "マイドキュメントが読み取り専用です"},
    {"OwnLinkAsHomeInStickyDirectory", 01777, who::root, who::root, target::roots_file, true, planted::home},
    {"OtherUsersLinkAsHomeInTheirOwnDirectory", 0755, who::user, who::user, target::roots_file, true, planted::home},
    {"OtherUsersAspellLinkInStickyDocuments", 01777, who::root, who::user, target::roots_file, false, planted::aspell},
    {"OtherUsersDanglingAspellLinkInStickyDocuments", 01777, who::root, who::user, target::missing, false,
     planted::aspell, "マイドキュメントが読み取り専用です"},
    {"OwnAspellLinkInStickyDocuments", 01777, who::root, who::root, target::roots_file, true, planted::aspell},
};

void PrintTo(const link_case& c, std::ostream* os) { *os << c.name; }

class HostileDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        user = the_unprivileged_user();
        if (!user.switched) SKIP_OR_FAIL_UNDER_CI("needs root, to be the victim of another user");
        ASSERT_NO_FATAL_FAILURE(make_unprivileged_root(user, root, program));
        shared = root + "/shared";
        file = shared + "/orthoshim.ini";
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!root.empty()) remove_tree(root);
    }

    // Runs argv as the other user.
    void as_user(const std::vector<std::string>& argv) {
        const program_result result = run_program(as_unprivileged(user, argv), base_environment({}), root);
        ASSERT_EQ(result.exit_status, 0) << result.err;
    }

    program_result run_as_root() { return run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + shared}), root); }

    unprivileged_user user{};
    std::string root;
    std::string program;
    std::string shared;
    std::string file;
};

class PlantedLink : public HostileDirectory, public ::testing::WithParamInterface<link_case> {};

TEST_P(PlantedLink, FollowedOnlyWhereTheKernelRuleAllows) {
    const link_case& c = GetParam();
    if (c.dir_owner == who::user) {
        ASSERT_EQ(chown(shared.c_str(), user.uid, user.gid), 0);
    }
    ASSERT_EQ(chmod(shared.c_str(), c.dir_mode), 0);
    // A directory link leads to root's own directory, where the file is the secret.
    const std::string roots_dir = root + "/roots";
    const std::string secret = c.where == planted::file ? root + "/secret.ini" : roots_dir + "/orthoshim.ini";
    std::string pointed = c.where == planted::file ? secret : roots_dir;
    if (c.where != planted::file) {
        ASSERT_EQ(mkdir(roots_dir.c_str(), 0700), 0);
    }
    if (c.points_at == target::roots_file) {
        write_file(secret, SECRET);
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    } else if (c.points_at == target::missing) {
        pointed = root + "/nowhere";
    } else if (c.points_at == target::fifo) {
        pointed = root + "/fifo";
        ASSERT_EQ(mkfifo(pointed.c_str(), 0666), 0);
    } else if (c.points_at == target::device) {
        pointed = "/dev/null";
    }
    const std::string link_path = c.where == planted::file   ? file
                                  : c.where == planted::home ? shared + "/home"
                                                             : shared + "/aspell";
    if (c.link_owner == who::user) {
        ASSERT_NO_FATAL_FAILURE(as_user({"/bin/ln", "-s", pointed, link_path}));
    } else {
        ASSERT_EQ(symlink(pointed.c_str(), link_path.c_str()), 0);
    }
    // The documents folder is the shared directory: XDG_DOCUMENTS_DIR says so, and HOME is unset.
    std::vector<std::string> env = {"HOME=" + (c.where == planted::home ? link_path : shared)};
    if (c.where == planted::aspell) {
        const std::string config = root + "/config";
        ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        write_file(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + shared + "\"\n");
        env = {"XDG_CONFIG_HOME=" + config};
    }
    const std::set<std::string> before = tree_paths(root);

    const program_result result = run_program({ORTHOSHIM_INIT}, base_environment(env), root);
    EXPECT_EQ(result.signal, 0);
    if (c.written) {
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(read_file(secret), SECRET + expected_managed_text());
    } else {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, warning_line(c.warning, run_wrote::no));
        if (c.points_at == target::roots_file) {
            EXPECT_EQ(read_file(secret), SECRET);
        }
        EXPECT_EQ(tree_paths(root), before) << "a file was made or removed";
    }
    struct stat link {};
    ASSERT_EQ(lstat(link_path.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLink, ::testing::ValuesIn(LINK_CASES),
                         [](const ::testing::TestParamInfo<link_case>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(HostileDirectory, FifoInPlaceOfTheFileIsNotOpened) {
    ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
    const program_result result = run_as_root();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, warning_line(SAVE_FAILED, run_wrote::no));
}

// Beside a file reached through a link: the writer's own naming is "." + name +
// ".orthoshim-init-" + six letters + ".tmp", and its own files carry its mark.
TEST_F(HostileDirectory, OnlyOwnUnheldLeftoversAreRemoved) {
    const std::string notes = shared + "/notes.txt";
    write_file(notes, "[Mine]\r\nk=v\r\n");
    ASSERT_EQ(symlink("notes.txt", file.c_str()), 0);
    const std::string users_own = shared + "/.notes.txt.new";
    const std::string rsync_shaped = shared + "/.notes.txt.Zz99Yy";
    const std::string others = shared + "/.notes.txt.orthoshim-init-Ab12Cd.tmp";
    const std::string held = shared + "/.notes.txt.orthoshim-init-Ef34Gh.tmp";
    const std::string stale = shared + "/.notes.txt.orthoshim-init-Zz99Yy.tmp";
    for (const std::string& path : {users_own, rsync_shaped, others, held, stale}) {
        write_file(path, "kept");
        ASSERT_EQ(setxattr(path.c_str(), OWN_MARK, "temporary", 9, 0), 0) << std::strerror(errno);
    }
    ASSERT_EQ(chown(others.c_str(), user.uid, user.gid), 0);
    // A writer still at work holds its temporary file locked.
    const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    const program_result result = run_as_root();
    close(holder);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(read_file(notes), "[Mine]\r\nk=v\r\n" + expected_managed_text());
    EXPECT_EQ(directory_names(shared),
              (std::set<std::string>{".notes.txt.Zz99Yy", ".notes.txt.new", ".notes.txt.orthoshim-init-Ab12Cd.tmp",
                                     ".notes.txt.orthoshim-init-Ef34Gh.tmp", "notes.txt", "orthoshim.ini"}));
    for (const std::string& path : {users_own, rsync_shaped, others, held}) EXPECT_EQ(read_file(path), "kept") << path;
}

// Anyone who can read the directory can lock it: the run waits about 10 s in all, then goes on.
TEST_F(HostileDirectory, LockHeldByAnotherUserDelaysTheRunButNeverStopsIt) {
    ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
    write_file(file, "[Mine]\r\nk=v\r\n");
    // The holder is the sleeping shell itself, so killing it releases the lock.
    const pid_t holder = spawn_program(
        as_unprivileged(user, {"/bin/sh", "-c", "exec 9<\"$0\"; /usr/bin/flock -s 9; exec /bin/sleep 600", shared}),
        base_environment({}), root);
    ASSERT_GT(holder, 0);
    // Until the lock is held: a lock of our own cannot be had while it is.
    const int probe = open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    for (int i = 0; i < 500 && flock(probe, LOCK_EX | LOCK_NB) == 0; ++i) {
        flock(probe, LOCK_UN);
        usleep(10000);
    }
    const bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
    close(probe);

    const auto begun = std::chrono::steady_clock::now();
    const program_result result = run_as_root();
    const auto waited = std::chrono::steady_clock::now() - begun;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(held) << "the other user's lock was never taken";
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(read_file(file), "[Mine]\r\nk=v\r\n" + expected_managed_text());
    // 34 calls: a wait of each call's own would take minutes.
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_EQ(directory_names(shared), std::set<std::string>{"orthoshim.ini"});
}

}  // namespace

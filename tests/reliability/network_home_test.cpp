// Homes on a server, each a real server of the test's own on 127.0.0.1 with its real client, the
// truth read in the server's own folder: an SMB share, which refuses to replace or remove a file
// that is open, a WebDAV folder through davfs2, which sends files to the server late, and one SFTP
// folder mounted by two sshfs processes, which to the program are two machines: neither sees the
// other's locks, leases or processes, and each caches on its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "../common/expected_defaults.h"
#include "../common/profile_reader.h"
#include "../common/skip_or_fail.h"
#include "file_systems.h"
#include "support.h"

namespace {

const std::string SAVE_FAILED = "設定保存失敗";
// What an older run left of the managed sections, after the user's own.
const std::string OLD_MANAGED = "[NOCHECK]\r\n.doc=1\r\n";

// A user's own sections, of about kib KiB.
std::string users_sections(size_t kib) {
    std::string text = "[Mine]\r\nk=v\r\n[UserWords]\r\n";
    for (int i = 0; text.size() < kib * 1024; ++i) text += "word" + std::to_string(i) + "=1\r\n";
    return text;
}

program_result run_in(const std::string& home) {
    return run_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), "/");
}

// A run that did not finish said so, with the one warning.
void expect_finished_or_warned(const program_result& result, const char* machine) {
    if (result.exit_status == 1) return;
    EXPECT_EQ(result.exit_status, 0) << machine << "'s run, signal " << result.signal;
    EXPECT_TRUE(is_warning_line(result.err, SAVE_FAILED)) << machine << "'s run: " << result.err;
}

// What is at the name: the user's sections whole, then the defaults, as a reader sees them: two
// runs at once may leave the managed sections in another order.
struct at_the_name {
    bool present = false;
    bool users_whole = false;
    bool defaults_after = false;
    std::string seen;  // how it looked, for a message
};

at_the_name look_at(const std::string& file, const std::string& users) {
    at_the_name look;
    const std::string now = read_file(file, &look.present);
    look.users_whole = look.present && now.compare(0, users.size(), users) == 0;
    look.defaults_after = look.users_whole && read_profile(now) == read_profile(users + expected_managed_text());
    const auto slash = file.rfind('/');
    std::string beginning = now.substr(0, 40);
    for (char& c : beginning) c = c == '\r' || c == '\n' ? ' ' : c;
    look.seen = std::to_string(now.size()) + " bytes at the name, beginning \"" + beginning +
                "\"; beside it:" + listing(file.substr(0, slash));
    return look;
}

TEST(Smb, RunReplacesTheFileOnTheShareAndLeavesNothingBeside) {
    scratch_mount share;
    MOUNT_OR_SKIP(share, kind_named("smb"), "");
    const std::string home = share.dir() + "/home";
    const std::string served = share.backing() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string mine = users_sections(16);
    write_file(home + "/orthoshim.ini", mine + OLD_MANAGED);

    // Before, every run failed: the rename over the file the run itself held open answered EBUSY,
    // and so did the removal of its record, left on the share.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const program_result result = run_in(home);
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(served + "/orthoshim.ini") == mine + expected_managed_text())
            << "not the user's sections and the defaults: " << look_at(served + "/orthoshim.ini", mine).seen;
        EXPECT_EQ(directory_names(served), std::set<std::string>{"orthoshim.ini"});
    }
}

// davfs2 sends a file to the server only a while after its last close (10 s unless set), and holds
// a lock on it there from its creation until then. Its move of such a file names the locks it
// holds, and the server refuses one whose destination is not among them (412, which davfs2 answers
// EIO): the rename of a file not yet sent is refused, unless over another one not yet sent. Before,
// every run on a file the server held warned and changed nothing.
TEST(Davfs2, RunOnAFileTheServerHoldsResetsIt) {
    scratch_mount dav;
    MOUNT_OR_SKIP(dav, kind_named("webdav_davfs2"), "");
    const std::string home = dav.dir() + "/home";
    const std::string served = dav.backing() + "/home/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string mine = users_sections(16);
    write_file(home + "/orthoshim.ini", mine + OLD_MANAGED);
    for (int wait = 0; wait < 300 && read_file(served) != mine + OLD_MANAGED; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(read_file(served), mine + OLD_MANAGED) << "davfs2 never sent the file to the server";

    const program_result result = run_in(home);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(home + "/orthoshim.ini") == mine + expected_managed_text())
        << look_at(home + "/orthoshim.ini", mine).seen;
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

// This machine's identity for the live process pid, as a run names itself in its files: its
// boot, its number and its start ("" when it cannot be read).
std::string identity_of(pid_t pid) {
    std::string boot = read_file("/proc/sys/kernel/random/boot_id");
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t at = stat.rfind(')');
    for (int field = 2; at != std::string::npos && field < 22; ++field) at = stat.find(' ', at + 1);
    if (boot.empty() || at == std::string::npos) return "";
    boot.pop_back();  // its line's end
    return boot + ":" + std::to_string(pid) + ":" + stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

// Runs on machines that share a home take turns by a file beside the settings file, since their
// locks do not meet. One left by a killed run goes with the next run, whether it names that run
// or the run was killed before it could; a live run's, or another program's file of that name, is
// waited for and never taken: the run then goes on without it, its compare-and-swap checking all
// the same.
TEST(TurnBetweenMachines, AKilledRunsTurnGoesALiveRunsStays) {
    scratch_mount server;
    MOUNT_OR_SKIP(server, kind_named("sshfs"), "");
    const std::string home = server.dir() + "/home";
    const std::string served = server.backing() + "/home";
    const std::string turn = served + "/.orthoshim.ini.orthoshim-init-turn";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    const std::string mine = users_sections(4);
    enum holder_is { killed, killed_before_naming_itself, live, not_a_run };
    for (const holder_is holder : {killed, killed_before_naming_itself, live, not_a_run}) {
        SCOPED_TRACE(holder == live        ? "a live run's turn"
                     : holder == killed    ? "a killed run's turn"
                     : holder == not_a_run ? "another program's file of the turn's name"
                                           : "an empty turn");
        write_file(served + "/orthoshim.ini", mine + OLD_MANAGED);
        const pid_t run = spawn_program({"/bin/sleep", "60"}, base_environment({}), "/");
        ASSERT_GT(run, 0);
        const std::string line = holder == killed_before_naming_itself ? ""
                                 : holder == not_a_run                 ? "notes of my own\n"
                                                                       : "turn " + identity_of(run) + "\n";
        ASSERT_TRUE(holder == killed_before_naming_itself || line.size() > std::string("turn \n").size());
        if (holder != live) {
            kill(run, SIGKILL);
            waitpid(run, nullptr, 0);
        }
        write_file(turn, line);

        const program_result result = run_in(home);
        EXPECT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(served + "/orthoshim.ini") == mine + expected_managed_text())
            << look_at(served + "/orthoshim.ini", mine).seen;
        if (holder == live || holder == not_a_run) {
            EXPECT_EQ(read_file(turn), line) << "a file that was not the program's to take was taken";
            kill(run, SIGKILL);
            waitpid(run, nullptr, 0);
            unlink(turn.c_str());
        }
        EXPECT_EQ(settled_names(served), std::set<std::string>{"orthoshim.ini"});
    }
}

// Nor could the new file be renamed to a name that was free. Before, a run where there was no file
// warned and made none.
TEST(Davfs2, RunWhereThereIsNoFileMakesIt) {
    scratch_mount dav;
    MOUNT_OR_SKIP(dav, kind_named("webdav_davfs2"), "");
    const std::string home = dav.dir() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);

    const program_result result = run_in(home);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(home + "/orthoshim.ini"), expected_managed_text());
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

// A rewrite in place cut short where it had written the edit, shorter than the file, and not yet
// cut the old tail (strace fails the second call's ftruncate): the file is the edit with the end
// of the old file after it, and the guard holds the old file. The next run puts the guard back
// first, so the user's last section is whole again, without that tail, once it has reset the
// file.
TEST(Davfs2, RewriteCutShortIsPutBackByTheNextRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own system calls would take the fault meant for the program";
#endif
    if (!can_trace()) SKIP_OR_FAIL_UNDER_CI("strace cannot trace here (it needs ptrace)");
    scratch_mount dav;
    MOUNT_OR_SKIP(dav, kind_named("webdav_davfs2"), "");
    const std::string home = dav.dir() + "/home";
    const std::string file = home + "/orthoshim.ini";
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0) << std::strerror(errno);
    // The first call leaves its length as it is; the second erases [COMMON].
    const std::string start = "[COMMON]\r\nold=1\r\n[Mine]\r\nk=v\r\n[NOCHECK]\r\n.txt=9\r\n[Later]\r\nz=1\r\n";
    write_file(file, start);
    const std::vector<std::string> states = run_states(start);

    const program_result failed = run_program({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=ftruncate",
                                               "-e", "inject=ftruncate:error=EIO:when=2", ORTHOSHIM_INIT},
                                              traced_environment({"HOME=" + home}), "/");
    EXPECT_EQ(failed.exit_status, 0) << failed.err;
    EXPECT_TRUE(is_warning_line(failed.err, SAVE_FAILED)) << failed.err;
    const std::string cut_short = read_file(file);
    ASSERT_EQ(std::find(states.begin(), states.end(), cut_short), states.end()) << "not cut short:\n" << cut_short;
    ASSERT_EQ(directory_names(home).size(), 2u) << "no guard beside the file:" << listing(home);

    const program_result next = run_in(home);
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(read_file(file), states.back());
    EXPECT_EQ(directory_names(home), std::set<std::string>{"orthoshim.ini"});
}

// One server folder, mounted by two sshfs processes: here and there, two machines.
class TwoMachines : public ::testing::Test {
protected:
    void SetUp() override {
        MOUNT_OR_SKIP(server, kind_named("sshfs"), "");
        ASSERT_TRUE(server.mount_other_machine()) << server.why();
        served = server.backing() + "/home";
        ASSERT_EQ(mkdir(served.c_str(), 0777), 0) << std::strerror(errno);
        here = server.dir() + "/home";
        there = server.other_dir() + "/home";
        served_file = served + "/orthoshim.ini";
    }

    // Runs one on each machine at once, the later one started lag microseconds after the other
    // (there's when there_later): their results, here's first.
    std::pair<program_result, program_result> run_on_both(long long lag = 0, bool there_later = true) {
        const auto later = [&](const std::string& home) {
            std::this_thread::sleep_for(std::chrono::microseconds(lag));
            return run_in(home);
        };
        auto second = std::async(std::launch::async, later, there_later ? there : here);
        const program_result first = run_in(there_later ? here : there);
        const program_result other = second.get();
        return there_later ? std::make_pair(first, other) : std::make_pair(other, first);
    }

    // A random moment within span microseconds; seed makes the trials again.
    long long moment_within(long long span) { return std::uniform_int_distribution<long long>(0, span)(random); }

    // How long a run here takes on the user's file, in microseconds.
    long long span_of_a_run(const std::string& start) {
        write_file(here + "/orthoshim.ini", start);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(run_in(here).exit_status, 1);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
    }

    // The user's file at the name, and nothing else beside it: what runs left is removed on the
    // server, and the user puts the file back here, as `cp` to a new name and `mv` over the old
    // one would. Never written at the name itself: where it went behind this machine's back, its
    // sshfs still takes the name for the file it knew, and writes nothing into the new one.
    void start_from(const std::string& text) {
        for (const std::string& name : directory_names(served)) {
            if (name != "orthoshim.ini" && name != "copy.ini") unlink((served + "/" + name).c_str());
        }
        const std::string restored = here + "/restored-" + std::to_string(++restores) + ".ini";
        write_file(restored, text);
        ASSERT_EQ(rename(restored.c_str(), (here + "/orthoshim.ini").c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(read_file(served_file), text) << "the user's file did not reach the server";
    }

    // A clean run on each machine, one after the other: nothing of any run may be left after
    // them, and the file is the user's sections and the defaults. Counts in fault what was not.
    void clean_runs_end_it(const std::string& users, tally& fault, const std::string& trial) {
        std::string failed;
        for (const std::string& home : {there, here}) {
            const program_result result = run_in(home);
            if (result.exit_status != 1) failed += " the clean run " + home + " failed: " + result.err;
        }
        const at_the_name look = look_at(served_file, users);
        const std::set<std::string> left = settled_names(served);
        fault.saw(!failed.empty() || !look.defaults_after || left.size() != 1, trial + ":" + failed + " " + look.seen);
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 random{seed};
    int restores = 0;
    scratch_mount server;
    std::string served;  // the home on the server itself
    std::string served_file;
    std::string here;
    std::string there;
};

// Before, in 5 to 9 of 20 pairs the file was gone from the server, the user's sections only under
// a private link (one run's scan took the other machine's live new file and record, unseen
// locks), and in others defaults were missing after runs that both finished. Then, with marks that
// name their run, in about one sitting of three a run still replaced the other's edit and both
// exited 1: one machine's cached status hid the other's replacement from the compare-and-swap.
TEST_F(TwoMachines, RunsAtOnceKeepTheUsersFileWholeAtItsName) {
    const std::string users = users_sections(160);
    const long long span = span_of_a_run(users + OLD_MANAGED);
    const int pairs = 10;
    tally gone{"the settings file gone from the server"};
    tally cut{"the user's sections not whole at the name"};
    tally short_of_defaults{"both runs finished, the defaults not all there"};
    for (int pair = 0; pair < pairs; ++pair) {
        ASSERT_NO_FATAL_FAILURE(start_from(users + OLD_MANAGED));
        // Half the pairs at the same instant, half with one machine a moment behind the other,
        // its start (and its look for what killed runs left) within the other's run.
        const long long lag = pair % 2 == 0 ? 0 : moment_within(span / 2);
        const bool there_later = pair % 4 != 3;
        const auto [on_here, on_there] = run_on_both(lag, there_later);
        expect_finished_or_warned(on_here, "here");
        expect_finished_or_warned(on_there, "there");
        const at_the_name look = look_at(served_file, users);
        const std::string trial = "pair " + std::to_string(pair) + " (seed " + std::to_string(seed) + "), " +
                                  (there_later ? "there " : "here ") + std::to_string(lag) + " us later; here's run " +
                                  std::to_string(on_here.exit_status) + ", there's " +
                                  std::to_string(on_there.exit_status) + ": " + look.seen;
        gone.saw(!look.present, trial);
        cut.saw(look.present && !look.users_whole, trial);
        short_of_defaults.saw(
            look.users_whole && !look.defaults_after && on_here.exit_status == 1 && on_there.exit_status == 1, trial);
    }
    for (const tally& fault : {gone, cut, short_of_defaults}) expect_never(fault, pairs);
    tally unclean{"the clean runs after them did not end with the file alone"};
    clean_runs_end_it(users, unclean, "after the pairs");
    expect_never(unclean, 1);
}

// Before, in 2 to 9 of 16 trials the file was gone after the runs on both machines, and the last
// clean run finished with the defaults alone, the user's sections moved to a kept copy nobody
// was told of. Then, a kept copy was left beside the file in about one sitting of four: a private
// name linked to the other machine's file, or one left without the record that proves it.
TEST_F(TwoMachines, RunKilledHereThenRunsOnBothKeepTheUsersSections) {
    const std::string users = users_sections(160);
    const long long span = span_of_a_run(users + OLD_MANAGED);
    const int trials = 6;
    tally gone{"the settings file gone from the server after the runs on both"};
    tally cut{"the user's sections not whole at the name after the runs on both"};
    tally unclean{"the clean runs did not end with the user's sections, the defaults and nothing beside"};
    for (int trial = 0; trial < trials; ++trial) {
        const long long at = moment_within(span);
        const std::string when = "trial " + std::to_string(trial) + " (seed " + std::to_string(seed) + "), killed " +
                                 std::to_string(at) + " us into a run of " + std::to_string(span) + " us";
        ASSERT_NO_FATAL_FAILURE(start_from(users + OLD_MANAGED));
        const pid_t killed = spawn_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + here}), "/");
        ASSERT_GT(killed, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        kill(killed, SIGKILL);
        waitpid(killed, nullptr, 0);

        const auto [on_here, on_there] = run_on_both();
        expect_finished_or_warned(on_here, "here");
        expect_finished_or_warned(on_there, "there");
        const at_the_name look = look_at(served_file, users);
        gone.saw(!look.present, when + ": " + look.seen);
        cut.saw(look.present && !look.users_whole, when + ": " + look.seen);
        clean_runs_end_it(users, unclean, when);
    }
    for (const tally& fault : {gone, cut, unclean}) expect_never(fault, trials);
}

// A program on the other machine opens the file for writing (emptying it) and writes a copy of it
// a moment later, as a program streaming its output does. Before, in 20 of 20 trials both the
// user's file and the copy were lost: a run read the emptied file, wrote the defaults onto
// nothing, and the copy's bytes went into the file it replaced.
TEST_F(TwoMachines, StreamedCopyThereLeavesTheUsersSectionsAtTheName) {
    const std::string users = users_sections(160);
    write_file(served + "/copy.ini", users + "[Copied]\r\nc=1\r\n");
    const long long span = span_of_a_run(users + OLD_MANAGED);
    const int trials = 10;
    tally lost{"both the user's file and the copy lost"};
    for (int trial = 0; trial < trials; ++trial) {
        ASSERT_NO_FATAL_FAILURE(start_from(users + OLD_MANAGED));
        const pid_t run = spawn_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + here}), "/");
        ASSERT_GT(run, 0);
        const long long at = moment_within(span);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        const pid_t copier = spawn_program({"/bin/sh", "-c", "exec 3>orthoshim.ini; sleep 0.05; cat copy.ini >&3"},
                                           base_environment({}), there);
        ASSERT_GT(copier, 0);
        waitpid(run, nullptr, 0);
        waitpid(copier, nullptr, 0);
        // The copy holds the user's sections too: either at the name keeps them.
        const at_the_name look = look_at(served_file, users);
        lost.saw(!look.users_whole, "trial " + std::to_string(trial) + " (seed " + std::to_string(seed) +
                                        "), copy started " + std::to_string(at) + " us into a run of " +
                                        std::to_string(span) + " us: " + look.seen);
    }
    expect_never(lost, trials);
}

}  // namespace

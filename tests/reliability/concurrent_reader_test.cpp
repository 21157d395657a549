// A reader process reads the file without pause while the program runs again and again: every
// read is a whole file, one of the states the runs' calls produce.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "../common/profile_reader.h"
#include "../common/temp_home.h"
#include "support.h"

namespace {

constexpr int runs = 30;
constexpr auto time_budget = std::chrono::seconds(10);

TEST(ConcurrentReader, NeverSeesAPartialFile) {
    const temp_home temp;
    ASSERT_TRUE(temp.made());
    const std::string& root = temp.root;
    const std::string& home = temp.home;
    const std::string& file = temp.file;

    // A megabyte of other sections, so each replacement takes a while to write.
    std::string others;
    for (int s = 0; s < 500; ++s) {
        others += "[Other" + std::to_string(s) + "]\r\n";
        for (int k = 0; k < 20; ++k) others += "k" + std::to_string(k) + "=" + std::string(90, 'o') + "\r\n";
    }
    const std::string start = others + "[NOCHECK]\r\n.txt=9\r\n";
    // The first run starts from start, the later ones from its result.
    std::vector<std::string> tails;
    const std::vector<std::string> first = run_states(start);
    for (const std::vector<std::string>& states : {first, run_states(first.back())}) {
        for (const std::string& state : states) tails.push_back(state.substr(others.size()));
    }
    const profile_view others_view = read_profile(others);
    write_file(file, start);

    const auto deadline = std::chrono::steady_clock::now() + time_budget;
    long reads = 0;
    for (int run = 0; run < runs && std::chrono::steady_clock::now() < deadline; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const pid_t child = spawn_program({ORTHOSHIM_INIT}, base_environment({"HOME=" + home}), root);
        ASSERT_GT(child, 0);
        int status = 0;
        pid_t done = 0;
        while (done == 0) {
            done = waitpid(child, &status, WNOHANG);
            bool exists = false;
            const std::string seen = read_file(file, &exists);
            ++reads;
            ASSERT_TRUE(exists) << "read " << reads;
            ASSERT_EQ(seen.compare(0, others.size(), others), 0) << "read " << reads << ": other sections not whole";
            const std::string tail = seen.substr(others.size());
            ASSERT_NE(std::find(tails.begin(), tails.end(), tail), tails.end())
                << "read " << reads << " is no state of the calls:\n"
                << tail;
            const profile_view view = read_profile(seen);
            for (const auto& [section, keys] : others_view) ASSERT_EQ(view.at(section), keys);
        }
        ASSERT_EQ(done, child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 1);
    }
}

}  // namespace

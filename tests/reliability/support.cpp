#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../common/expected_defaults.h"
#include "../common/warning_lines.h"
#include "platform/posix/profile/profile_text.h"

std::vector<std::string> run_states(const std::string& start) {
    std::vector<std::string> states{start};
    for (const expected_call& call : expected_run_calls()) {
        std::string next;
        if (!apply_profile_call(states.back(), call.section.c_str(), or_null(call.key), or_null(call.value), next)) {
            next = states.back();
        }
        states.push_back(next);
    }
    return states;
}

std::vector<std::string> base_environment(const std::vector<std::string>& env) {
    std::vector<std::string> environment = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), env.begin(), env.end());
    return environment;
}

std::set<std::string> directory_names(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

std::set<std::string> tree_paths(const std::string& root) {
    std::set<std::string> paths;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = pending.back();
        pending.pop_back();
        for (const std::string& name : directory_names(root + relative)) {
            const std::string path = relative + "/" + name;
            paths.insert(path);
            struct stat status {};
            if (lstat((root + path).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) pending.push_back(path);
        }
    }
    return paths;
}

unprivileged_user the_unprivileged_user() {
    if (geteuid() == 0) return {65534, 65534, true};
    return {getuid(), getgid(), false};
}

std::vector<std::string> as_unprivileged(const unprivileged_user& user, const std::vector<std::string>& argv) {
    if (!user.switched) return argv;
    std::vector<std::string> result = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                       "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
    result.insert(result.end(), argv.begin(), argv.end());
    return result;
}

bool can_run(const unprivileged_user& user, const std::string& program) {
    return run_program(as_unprivileged(user, {"/usr/bin/test", "-x", program}), {}, "/").exit_status == 0;
}

std::string copy_program(const std::string& dir) {
    bool ok = false;
    const std::string bytes = read_file(ORTHOSHIM_INIT, &ok);
    if (!ok || bytes.empty()) return "";
    const std::string copy = dir + "/orthoshim-init";
    write_file(copy, bytes);
    return chmod(copy.c_str(), 0755) == 0 ? copy : "";
}

std::string warning_line(const std::string& utf8_text, run_wrote wrote) {
    return expected_warning_line(utf8_text, wrote);
}

void make_unprivileged_root(const unprivileged_user& user, std::string& root, std::string& program) {
    root = make_temp_directory();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    program = copy_program(root);
    ASSERT_FALSE(program.empty());
    ASSERT_TRUE(can_run(user, program)) << "uid " << user.uid << " cannot reach " << root
                                        << "; the parents of TMPDIR must be searchable by everyone";
}

bool open_faults_run() {
    const char* run = std::getenv("ORTHOSHIM_OPEN_FAULTS");
    return run != nullptr && std::string(run) == "run";
}

bool can_trace() { return run_program({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}, {}, "/").exit_status == 0; }

std::vector<std::string> traced_environment(const std::vector<std::string>& env) {
    std::vector<std::string> environment = base_environment(env);
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    return environment;
}

bool is_kept_name(const std::string& name) {
    static const std::string stem = "orthoshim.ini.kept-";
    return name.compare(0, stem.size(), stem) == 0;
}

std::set<std::string> settled_names(const std::string& dir) {
    std::set<std::string> names = directory_names(dir);
    for (int tries = 0; tries < 100; ++tries) {
        const bool hidden = std::any_of(names.begin(), names.end(),
                                        [](const std::string& name) { return name.rfind(".fuse_hidden", 0) == 0; });
        if (!hidden) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        names = directory_names(dir);
    }
    return names;
}

std::string listing(const std::string& dir) {
    std::string names;
    for (const std::string& name : directory_names(dir)) names += " " + name;
    return names.empty() ? " (nothing)" : names;
}

void expect_never(const tally& fault, int trials) {
    EXPECT_EQ(fault.count, 0) << fault.what << ": in " << fault.count << " of " << trials
                              << "; the first: " << fault.first;
}

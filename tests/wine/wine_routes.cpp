#include "wine_routes.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cp932.h"
#include "expected_defaults.h"
#include "run_program.h"

namespace {

void collect(const std::string& root, const std::string& relative, std::set<std::string>& tree) {
    DIR* handle = opendir((relative.empty() ? root : root + "/" + relative).c_str());
    if (handle == nullptr) return;
    while (const dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        tree.insert(path);
        struct stat status {};
        if (lstat((root + "/" + path).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            collect(root, path, tree);
        }
    }
    closedir(handle);
}

}  // namespace

std::set<std::string> tree_below(const std::string& root) {
    std::set<std::string> tree;
    collect(root, "", tree);
    return tree;
}

std::string outside_state(const wine_prefix& prefix) {
    std::string state;
    std::error_code error;
    std::set<std::string> top;
    for (const auto& entry : std::filesystem::directory_iterator(drive_c(prefix, ""), error)) {
        top.insert(entry.path().filename().string());
    }
    for (const std::string& name : top) state += name + "\n";
    return state + "win.ini:\n" + read_file(drive_c(prefix, "windows/win.ini"));
}

void expect_route_under_wine(const wine_prefix& prefix, const location_case& row) {
    const std::string windows_root = std::string("C:\\routes\\") + row.name;
    const std::string unix_root = drive_c(prefix, std::string("routes/") + row.name);
    std::filesystem::create_directories(unix_root);
    for (const char* directory : row.directories) {
        std::filesystem::create_directories(unix_root + "/" + directory);
    }
    std::string home;
    if (row.home != nullptr) {
        home = windows_root + "\\" + row.home;
    } else {
        ASSERT_TRUE(set_personal(prefix, row.binary ? "binary" : "sz", to_cp932(windows_root + "\\" + row.personal)))
            << "regset could not store Personal";
    }
    const std::string outside = outside_state(prefix);
    const wine_result run = run_program_under_wine(prefix, home);
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_TRUE(run.trace_complete) << run.output;
    EXPECT_TRUE(run.boxes.empty()) << run.output;
    bool readable = false;
    const std::string file = unix_root + "/" + row.settings_file;
    EXPECT_EQ(first_difference(read_file(file, &readable), expected_managed_text("\r\n")), "");
    EXPECT_TRUE(readable) << file;
    EXPECT_EQ(tree_below(unix_root), expected_location_tree(row));
    EXPECT_EQ(outside_state(prefix), outside);
}

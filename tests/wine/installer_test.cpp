// The example installer (packaging/windows/orthoshim-init.nsi, built by makensis from the zip's
// files) run silently as a library's setup runs it: in a 32-bit prefix and in a 64-bit one, where
// both it and the program run through WoW64. It must install the files, run the program once,
// read exit status 1 as success and 0 as failure, add no box of its own to the program's one
// warning, and leave the settings file when it is uninstalled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "expected_defaults.h"
#include "run_program.h"
#include "wine_support.h"

namespace {

constexpr char UNINSTALL_KEY[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\orthoshim-init";
constexpr char RELAY_BOX_CALL[] = "Call user32.MessageBox";
// Every entry point of a message box, so that a box of the installer's is traced as well.
constexpr char RELAY_EVERY_BOX[] =
    "user32.MessageBoxA;user32.MessageBoxW;user32.MessageBoxExA;user32.MessageBoxExW;"
    "user32.MessageBoxIndirectA;user32.MessageBoxIndirectW;user32.MessageBoxTimeoutA;"
    "user32.MessageBoxTimeoutW";
constexpr char LOG_SUCCESS[] = "orthoshim-init.exe exit status 1: the settings were reset\r\n";
constexpr char LOG_FAILURE[] = "orthoshim-init.exe exit status 0: the settings were not reset\r\n";
constexpr char LOG_NOT_STARTED[] = "orthoshim-init.exe could not be started: the settings were not reset\r\n";

std::map<std::string, const wine_prefix*> prefixes;  // by WINEARCH
std::string zip_readme;                              // README.txt as the zip holds it

// Every message box call of a run, whichever process made it and whichever entry point it used
// (NSIS calls MessageBoxIndirectW): the program's A and W calls are parsed, these only counted.
std::size_t box_calls(const std::string& trace) {
    std::size_t count = 0;
    for (std::size_t at = trace.find(RELAY_BOX_CALL); at != std::string::npos;
         at = trace.find(RELAY_BOX_CALL, at + 1)) {
        ++count;
    }
    return count;
}

class Installer : public testing::TestWithParam<std::string> {
protected:
    const wine_prefix& prefix = *prefixes.at(GetParam());

    // Where a 32-bit installer's $PROGRAMFILES is on that system.
    std::string install_folder() const {
        return drive_c(prefix,
                       GetParam() == "win64" ? "Program Files (x86)/orthoshim-init" : "Program Files/orthoshim-init");
    }
    // The settings file of the My Documents route: Wine links Documents to the Unix home.
    std::string documents_settings_file() const { return prefix.root + "/home/aspell/orthoshim.ini"; }

    void SetUp() override { reset(); }

    // Nothing installed, and no settings file on the My Documents route.
    void reset() const {
        std::filesystem::remove_all(install_folder());
        std::filesystem::remove_all(prefix.root + "/home/aspell");
        run_wine_command(prefix, {"reg", "delete", UNINSTALL_KEY, "/reg:32", "/f"});
    }

    // A silent install into the default folder, or into folder (given as C:\ path, no spaces),
    // by the release's installer or another built from the same script.
    wine_result install(const std::string& home, const std::string& folder = "",
                        const std::string& installer = ORTHOSHIM_WINDOWS_INSTALLER) const {
        std::vector<std::string> arguments{"/S"};
        if (!folder.empty()) {
            arguments.push_back("/D=" + folder);  // NSIS takes it last and unquoted
        }
        const wine_result run = run_traced_under_wine(prefix, installer, arguments, home);
        wait_for_wine_processes(prefix);
        return run;
    }

    bool uninstall_key_present() const {
        return run_wine_command(prefix, {"reg", "query", UNINSTALL_KEY, "/reg:32"}) == 0;
    }

    // The installer's files, byte for byte those of the release, and its note of the run.
    void expect_installed(const std::string& log) const {
        const std::string folder = install_folder();
        EXPECT_EQ(directory_entries(folder), (std::vector<std::string>{"LICENSE.txt", "README.txt", "install.log",
                                                                       "orthoshim-init.exe", "uninstall.exe"}));
        bool readable = false;
        const std::string program = read_file(folder + "/orthoshim-init.exe", &readable);
        EXPECT_TRUE(readable && program == read_file(prefix.tools.program))
            << "the installed program is not the release's orthoshim-init.exe";
        EXPECT_EQ(first_difference(read_file(folder + "/README.txt"), zip_readme), "");
        EXPECT_EQ(read_file(folder + "/install.log"), log);
        EXPECT_TRUE(uninstall_key_present());
    }
};

struct route {
    const char* name;
    const char* home;      // "" for no HOME: the My Documents route
    const char* settings;  // under C:\, or "" for My Documents
};

const route routes[] = {
    {"MyDocuments", "", ""},
    // The program creates the HOME folder itself.
    {"Home", "C:\\installer-home", "installer-home/orthoshim.ini"},
};

TEST_P(Installer, RunsTheProgramOnceAndReadsExitStatusOneAsSuccess) {
    for (const route& row : routes) {
        SCOPED_TRACE(row.name);
        reset();
        const std::string settings = *row.settings == '\0' ? documents_settings_file() : drive_c(prefix, row.settings);
        std::filesystem::remove_all(std::filesystem::path(settings).parent_path());
        const wine_result run = install(row.home);
        EXPECT_EQ(run.exit_status, 0) << run.output;
        EXPECT_EQ(box_calls(run.output), 0u) << run.output;
        expect_installed(LOG_SUCCESS);
        bool readable = false;
        EXPECT_EQ(first_difference(read_file(settings, &readable), expected_managed_text("\r\n")), "");
        EXPECT_TRUE(readable) << settings;
    }
}

TEST_P(Installer, FailedResetShowsTheProgramsOneWarningAndNoBoxOfItsOwn) {
    std::filesystem::create_directories(drive_c(prefix, "installer-dirini/orthoshim.ini"));
    const wine_result run = install("C:\\installer-dirini");
    // The installation itself succeeded: the files are there and the user has been told.
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(box_calls(run.output), 1u) << run.output;
    EXPECT_TRUE(run.trace_complete) << run.output;
    ASSERT_EQ(run.boxes.size(), 1u) << run.output;
    EXPECT_EQ(run.boxes.front().function, "MessageBoxW");
    EXPECT_EQ(run.boxes.front().wide_text, utf16("orthoshim.ini という名のディレクトリが存在します"));
    EXPECT_EQ(run.boxes.front().wide_caption, utf16("aspell-15.dll"));
    expect_installed(LOG_FAILURE);
    EXPECT_EQ(directory_entries(drive_c(prefix, "installer-dirini")), std::vector<std::string>{"orthoshim.ini"});
    EXPECT_EQ(directory_entries(drive_c(prefix, "installer-dirini/orthoshim.ini")), std::vector<std::string>{});
}

TEST_P(Installer, UninstallerRemovesItsFilesAndLeavesTheSettingsFiles) {
    // The file this install wrote under HOME, and one the user has on the My Documents route.
    // A folder without spaces, so that cmd.exe can start the uninstaller with that HOME.
    const std::string folder = drive_c(prefix, "installer-folder");
    const std::string settings = drive_c(prefix, "installer-kept/orthoshim.ini");
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(drive_c(prefix, "installer-kept"));
    const wine_result run = install("C:\\installer-kept", "C:\\installer-folder");
    ASSERT_EQ(run.exit_status, 0) << run.output;
    ASSERT_TRUE(path_exists(folder + "/uninstall.exe")) << run.output;
    ASSERT_TRUE(uninstall_key_present());
    const std::string edited = read_file(settings) + "[MINE]\r\nkept=yes\r\n";
    write_file(settings, edited);
    std::filesystem::create_directories(prefix.root + "/home/aspell");
    write_file(documents_settings_file(), edited);

    // The same user, the same HOME. The uninstaller goes on in a copy of itself in the temporary
    // folder: wait for that copy.
    const wine_result removal = run_traced_under_wine(prefix, folder + "/uninstall.exe", {"/S"}, "C:\\installer-kept");
    wait_for_wine_processes(prefix);
    EXPECT_EQ(removal.exit_status, 0) << removal.output;
    EXPECT_EQ(box_calls(removal.output), 0u) << removal.output;
    EXPECT_FALSE(path_exists(folder)) << "left: " << testing::PrintToString(directory_entries(folder));
    EXPECT_FALSE(uninstall_key_present());
    for (const std::string& file : {settings, documents_settings_file()}) {
        EXPECT_EQ(first_difference(read_file(file), edited), "") << file;
        EXPECT_EQ(directory_entries(std::filesystem::path(file).parent_path()),
                  std::vector<std::string>{"orthoshim.ini"})
            << file;
    }
}

// The script built again by makensis around a file Windows cannot start in the program's place:
// the installer notes it, shows nothing and still installs.
TEST_P(Installer, ProgramThatCannotStartIsNotedAndTheInstallGoesOn) {
    const std::string source = prefix.root + "/unstartable";
    std::filesystem::create_directories(source);
    write_file(source + "/orthoshim-init.exe", "not a program\r\n");
    write_file(source + "/README.txt", zip_readme);
    write_file(source + "/LICENSE.txt", "licence\r\n");
    const std::string installer = source + "/setup.exe";
    const program_result built = run_program(
        {ORTHOSHIM_MAKENSIS, "-V2", "-DSOURCE=" + source, "-DOUTFILE=" + installer, ORTHOSHIM_INSTALLER_SCRIPT}, {});
    ASSERT_EQ(built.exit_status, 0) << built.out << built.err;

    const wine_result run = install("", "", installer);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(box_calls(run.output), 0u) << run.output;
    EXPECT_EQ(read_file(install_folder() + "/install.log"), LOG_NOT_STARTED);
    EXPECT_EQ(read_file(install_folder() + "/orthoshim-init.exe"), "not a program\r\n");
    EXPECT_FALSE(path_exists(documents_settings_file()));
}

INSTANTIATE_TEST_SUITE_P(Prefixes, Installer, testing::Values("win32", "win64"),
                         [](const testing::TestParamInfo<std::string>& architecture) { return architecture.param; });

}  // namespace

// A 32-bit and a 64-bit prefix for the process, with every message box entry point traced.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const wine_tools tools = configured_wine_tools();
    std::string missing = missing_wow64_requirement(tools);
    if (missing.empty() && access(ORTHOSHIM_WINDOWS_INSTALLER, R_OK) != 0) {
        missing =
            "the example installer was not built: makensis (nsis) was not found when the "
            "build was configured";
    }
    if (missing.empty() && access(ORTHOSHIM_MAKENSIS, X_OK) != 0) {
        missing = "makensis (nsis) was not found when the build was configured";
    }
    if (missing.empty() && access(ORTHOSHIM_UNZIP, X_OK) != 0) {
        missing = "unzip was not found when the build was configured";
    }
    if (!missing.empty()) {
        return skip_or_fail(missing);
    }
    const program_result readme = run_program({ORTHOSHIM_UNZIP, "-p", ORTHOSHIM_WINDOWS_ZIP, "README.txt"}, {});
    if (readme.exit_status != 0 || readme.out.empty()) {
        std::fprintf(stderr, "FAILED: no README.txt in %s:\n%s\n", ORTHOSHIM_WINDOWS_ZIP, readme.err.c_str());
        return 1;
    }
    zip_readme = readme.out;

    std::vector<wine_prefix> booted(2);
    const char* const architectures[] = {"win32", "win64"};
    int status = 1;
    bool ready = true;
    for (std::size_t i = 0; i < booted.size() && ready; ++i) {
        std::string log;
        ready = boot_wine_prefix(tools, ORTHOSHIM_WINE_RUNS, booted[i], log, architectures[i]) &&
                run_wine_command(
                    booted[i],
                    {"reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d", RELAY_EVERY_BOX, "/f"},
                    &log) == 0;
        // Only a 64-bit prefix has the 32-bit system folder of WoW64.
        ready =
            ready && (architectures[i] != std::string("win64") || path_exists(drive_c(booted[i], "windows/syswow64")));
        if (!ready) {
            std::fprintf(stderr, "FAILED: no %s Wine prefix could be prepared:\n%s\n", architectures[i], log.c_str());
        }
        prefixes[architectures[i]] = &booted[i];
    }
    if (ready) {
        status = RUN_ALL_TESTS();
    }
    for (const wine_prefix& prefix : booted) {
        if (!prefix.root.empty()) {
            remove_wine_prefix(prefix);
        }
    }
    return status;
}

// The release artefacts as a user gets them: the Debian package (its control fields, its members,
// installed into a throwaway root and run there, its manual page, lintian's verdict) and the
// Windows zip (its members, its program, its text).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "expected_defaults.h"
#include "run_program.h"
#include "skip_or_fail.h"
#include "temp_home.h"
#include "warning_lines.h"
#include "where_answers.h"

namespace {

// The empty check comes first, so a tool whose path is configured as "" counts as absent and the
// caller can skip. Otherwise access decides, with the rights of the user running the tests.
bool is_executable(const char* path) { return path[0] != '\0' && access(path, X_OK) == 0; }

// The tools' environment: home is their home and their TMPDIR too, so what they leave there (lintian
// leaves its mldbm-elf-* files) goes with the test's directory.
std::vector<std::string> tool_environment(const std::string& locale, const std::string& home) {
    // The sbin directories are on PATH because dpkg looks there for helpers such as ldconfig and
    // refuses to work without them. LC_ALL outranks the other locale variables, so the caller's
    // choice holds. MAN_DISABLE_SECCOMP turns off man-db's sandbox, and MANWIDTH pins the width,
    // so the line breaks of a page do not follow the terminal of whoever runs the tests.
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "LC_ALL=" + locale,
            "HOME=" + home,
            "TMPDIR=" + home,
            "MAN_DISABLE_SECCOMP=1",
            "MANWIDTH=80"};
}

// A final line feed opens no further line, but a blank line in between is kept as "": "a\n\nb\n"
// gives "a", "", "b". Empty text gives no lines, and a carriage return stays in its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class WithTemporaryDirectory : public testing::Test {
protected:
    // A fatal failure here leaves only this function. A derived SetUp that called it goes on, and
    // gtest then keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(scratch.made()); }

    program_result run_tool(const std::vector<std::string>& argv, const std::string& locale = "C.UTF-8") {
        return run_program(argv, tool_environment(locale, temp), temp);
    }

    temp_home scratch;
    // Another name for scratch.root, not a copy. Members are initialised in the order they are
    // declared, so this one has to stay below scratch.
    const std::string& temp = scratch.root;
};

class DebianPackage : public WithTemporaryDirectory {
protected:
    void SetUp() override {
        // The directory comes first. Everything checked after it holds for each test of this
        // fixture and of ManualPage, which derives from it, so unpack and install do not look for
        // dpkg or the package again.
        WithTemporaryDirectory::SetUp();
        REQUIRE_OR_SKIP(is_executable(ORTHOSHIM_DPKG) && is_executable(ORTHOSHIM_DPKG_DEB), "dpkg is missing");
        REQUIRE_OR_SKIP(path_exists(ORTHOSHIM_DEB), "the package is missing (cpack -G DEB, the test package_deb)");
    }

    // The package unpacked under temp/unpacked.
    std::string unpack() {
        const std::string unpacked = temp + "/unpacked";
        // With -x, dpkg-deb only extracts the files: it makes the target directory itself, runs no
        // maintainer script and touches no package database.
        const program_result extract = run_tool({ORTHOSHIM_DPKG_DEB, "-x", ORTHOSHIM_DEB, unpacked});
        // EXPECT and not ASSERT, because an ASSERT can return only from a void function. The path
        // is returned even after a failure, so callers check that what they want from it is there.
        EXPECT_EQ(extract.exit_status, 0) << extract.err;
        return unpacked;
    }

    // dpkg with arguments, on a throwaway root at temp/root, as root's or not.
    std::vector<std::string> dpkg(std::vector<std::string> arguments) {
        // The option --root moves both the installed files and dpkg's database under the throwaway
        // root, --force-not-root lets an ordinary user go on, and --log keeps the run out of any
        // real log.
        const std::vector<std::string> on_root = {ORTHOSHIM_DPKG, "--root=" + temp + "/root", "--force-not-root",
                                                  "--log=/dev/null"};
        // The common options go in front of the action: {"--purge", "orthoshim-init"} becomes dpkg
        // --root=... --force-not-root --log=/dev/null --purge orthoshim-init. The parameter is
        // taken by value, so the caller's list is not changed.
        arguments.insert(arguments.begin(), on_root.begin(), on_root.end());
        return arguments;
    }

    // The package installed by dpkg into a throwaway root; the root, or "" (the test failed).
    std::string install() {
        const std::string root = temp + "/root";
        // Parents stand before children because mkdir makes one level at a time; the "" entry
        // makes the root itself. These are the directories dpkg expects its database in.
        for (const char* directory :
             {"", "/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/info", "/var/lib/dpkg/updates"}) {
            // A directory that already exists is a failure too, so install works once for each
            // temporary directory.
            if (mkdir((root + directory).c_str(), 0755) != 0) {
                ADD_FAILURE() << "cannot make " << root << directory;
                return "";
            }
        }
        // An empty status file is a valid database with no package in it; dpkg stops when the file
        // is absent.
        write_file(root + "/var/lib/dpkg/status", "");
        // The throwaway root has no C library of its own: the host's serves the program.
        const program_result installed = run_tool(dpkg({"--force-depends", "--install", ORTHOSHIM_DEB}));
        // The failure is recorded here with dpkg's output, since a function returning a string
        // cannot use ASSERT. Callers must stop on the "" themselves, or they would build paths
        // from the host's own root.
        if (installed.exit_status != 0) {
            ADD_FAILURE() << installed.out << installed.err;
            return "";
        }
        return root;
    }
};

TEST_F(DebianPackage, ControlFieldsNameTheProgramItsSectionAndOnlyTheCLibrary) {
    const program_result fields = run_tool({ORTHOSHIM_DPKG_DEB, "-f", ORTHOSHIM_DEB});
    ASSERT_EQ(fields.exit_status, 0) << fields.err;
    std::map<std::string, std::string> field;
    for (const std::string& line : lines_of(fields.out)) {
        const std::size_t colon = line.find(": ");
        // Lines that begin with a space continue the field above and are passed over, so
        // Description holds just its first line. The split is at the first ": ", so "Section:
        // utils" gives the key "Section" and the value "utils", and a later colon stays in the
        // value.
        if (line[0] != ' ' && colon != std::string::npos) {
            field[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    const program_result architecture = run_tool({ORTHOSHIM_DPKG, "--print-architecture"});
    EXPECT_EQ(field["Package"], "orthoshim-init");
    EXPECT_EQ(field["Version"], ORTHOSHIM_VERSION);
    // The line feed is added because lines_of took it off the field while dpkg's output still ends
    // with one.
    EXPECT_EQ(field["Architecture"] + "\n", architecture.out);
    EXPECT_EQ(field["Section"], "utils");
    EXPECT_EQ(field["Priority"], "optional");
    // The C++ runtime is linked in: the C library is all the program needs.
    EXPECT_TRUE(std::regex_match(field["Depends"], std::regex(R"(libc6 \(>= [0-9.]+\))"))) << field["Depends"];
    // Indexing the map with a field the package lacks yields "", so an absent field fails here
    // just as an empty one does.
    EXPECT_FALSE(field["Maintainer"].empty());
    EXPECT_FALSE(field["Description"].empty());
}

TEST_F(DebianPackage, HoldsExactlyTheProgramItsPageAndItsDocumentsOwnedByRoot) {
    const program_result contents = run_tool({ORTHOSHIM_DPKG_DEB, "-c", ORTHOSHIM_DEB});
    ASSERT_EQ(contents.exit_status, 0) << contents.err;
    std::map<std::string, std::string> members;  // path: mode and owner
    for (const std::string& line : lines_of(contents.out)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        // Extraction skips runs of blanks, so the padding of the size column does not matter. A
        // symbolic link's " -> target" would be left unread, but its mode would begin with l and
        // so match no expected entry.
        fields >> mode >> owner >> size >> date >> time >> path;
        members[path] = mode + " " + owner;
    }
    const std::string directory = "drwxr-xr-x root/root";
    const std::string file = "-rw-r--r-- root/root";
    const std::map<std::string, std::string> expected = {
        {"./usr/", directory},
        {"./usr/bin/", directory},
        {"./usr/bin/orthoshim-init", "-rwxr-xr-x root/root"},
        {"./usr/share/", directory},
        {"./usr/share/doc/", directory},
        {"./usr/share/doc/orthoshim-init/", directory},
        {"./usr/share/doc/orthoshim-init/README.md", file},
        {"./usr/share/doc/orthoshim-init/changelog.gz", file},
        {"./usr/share/doc/orthoshim-init/copyright", file},
        {"./usr/share/doc/orthoshim-init/docs/", directory},
        {"./usr/share/doc/orthoshim-init/docs/warning-box.png", file},
        {"./usr/share/doc/orthoshim-init/docs/warning-box-english.png", file},
        {"./usr/share/man/", directory},
        {"./usr/share/man/man1/", directory},
        {"./usr/share/man/man1/orthoshim-init.1.gz", file},
    };
    // Whole maps are compared, so an extra member fails as surely as a missing one, and so does a
    // wrong mode or owner.
    EXPECT_EQ(members, expected);
}

// Every relative link and picture of a Markdown text: the targets of ](...) and src="...".
std::vector<std::string> relative_links(const std::string& markdown) {
    std::vector<std::string> links;
    // The first group refuses "#" and blanks, so "](docs/a.png)" gives docs/a.png, while
    // "](#usage)" and "](page.md#part)" give nothing. The raw string needs its own delimiter, re,
    // because the pattern itself contains )", which would end a plain one.
    const std::regex link(R"re(\]\(([^)#\s]+)\)|src="([^"]+)")re");
    // The iterator keeps a pointer to the regex and iterators into the text, so both must outlive
    // the loop; a regex built in place as the argument would not.
    for (auto at = std::sregex_iterator(markdown.begin(), markdown.end(), link); at != std::sregex_iterator(); ++at) {
        // One of the two groups takes part in a match: the first for ](...), the second for
        // src="...".
        const std::string target = (*at)[1].matched ? (*at)[1].str() : (*at)[2].str();
        if (target.find("://") == std::string::npos) links.push_back(target);
    }
    return links;
}

TEST_F(DebianPackage, ItsUserPageIsTheReadmeAndFindsEverythingItLinksTo) {
    const std::string documents = unpack() + "/usr/share/doc/orthoshim-init";
    bool readable = false;
    const std::string page = read_file(documents + "/README.md", &readable);
    ASSERT_TRUE(readable);
    EXPECT_EQ(page, read_file(ORTHOSHIM_SOURCE_README));
    const std::vector<std::string> links = relative_links(page);
    // With no links the loop below would check nothing and pass.
    EXPECT_FALSE(links.empty()) << "the page shows the warning box";
    for (const std::string& target : links) {
        EXPECT_TRUE(path_exists(documents + "/" + target)) << target;
    }
}

// The user page's table of warnings: one row a warning, its text, caption and meaning as the
// program has them, and the meaning of a run that had written nothing where it has one of its own.
TEST(UserPage, StatesEveryWarningWithItsCaptionAndMeaning) {
    bool readable = false;
    const std::string page = read_file(ORTHOSHIM_SOURCE_README, &readable);
    ASSERT_TRUE(readable);
    for (const warning_text& warning : WARNING_TEXTS) {
        // The leading line feed ties the match to the start of a table row. A warning with a
        // meaning of its own for the unchanged case goes on after ". "; any other must end its row
        // right there.
        const std::string start = std::string("\n| ") + warning.japanese + " | " + warning.caption + " | " +
                                  warning.english + (warning.english_unchanged != nullptr ? ". " : " |\n");
        const std::size_t at = page.find(start);
        // Fatal, because the position is used below to cut out the row.
        ASSERT_NE(at, std::string::npos) << start;
        if (warning.english_unchanged == nullptr) continue;
        // The match begins at the line feed before the row, so the row starts one further on. With
        // that line feed at 100 and the next at 180, this takes 79 characters from 101.
        const std::string row = page.substr(at + 1, page.find('\n', at + 1) - at - 1);
        const std::string end = std::string(": ") + warning.english_unchanged + " |";
        // Compares the end of the row. For a row of 50 characters and an end of 12 it takes the
        // text from 38 on. Without the min, a row shorter than the end would wrap the unsigned
        // subtraction and make substr throw.
        EXPECT_EQ(row.substr(row.size() - std::min(row.size(), end.size())), end) << row;
    }
}

// The user page lists every answer of --where, as the program writes it after the path.
TEST(UserPage, ListsEveryAnswerOfWhere) {
    bool readable = false;
    const std::string page = read_file(ORTHOSHIM_SOURCE_README, &readable);
    ASSERT_TRUE(readable);
    for (const char* answer : WHERE_ANSWERS) {
        // The closing backtick and bar are part of the search, so the answer must stand at the end
        // of its table cell and not merely somewhere in the prose.
        const std::string shown = std::string("/home/me/orthoshim.ini (") + answer + ")` |";
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    }
}

TEST_F(DebianPackage, ItsCopyrightIsMachineReadableAndCarriesTheLicence) {
    bool readable = false;
    const std::string copyright = read_file(unpack() + "/usr/share/doc/orthoshim-init/copyright", &readable);
    ASSERT_TRUE(readable);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the file begins with the Format line.
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    // The line feeds on both sides make each entry match a whole line.
    for (const char* field : {"\nFiles: *\n", "\nCopyright: 2026 the orthoshim-init authors\n", "\nLicense: Expat\n"}) {
        EXPECT_NE(copyright.find(field), std::string::npos) << field;
    }
    // The licence's text as LICENSE has it, from its grant on, as a field: one space in, "." for a
    // blank line.
    const std::string license = read_file(ORTHOSHIM_SOURCE_LICENSE, &readable);
    ASSERT_TRUE(readable);
    const std::size_t grant = license.find("Permission is hereby granted");
    ASSERT_NE(grant, std::string::npos);
    std::string field;
    for (const std::string& line : lines_of(license.substr(grant))) {
        // For example "a\n\nb\n" becomes " a\n .\n b\n".
        field += line.empty() ? " .\n" : " " + line + "\n";
    }
    // The heading is searched together with the text, so a bare License line elsewhere in the file
    // does not satisfy this.
    EXPECT_NE(copyright.find("\nLicense: Expat\n" + field), std::string::npos) << field;
}

TEST_F(DebianPackage, InstalledIntoAThrowawayRootItRunsThereAndPurgesCleanly) {
    const std::string root = install();
    ASSERT_FALSE(root.empty());
    const program_result status = run_tool(dpkg({"--status", "orthoshim-init"}));
    // The three words are the wanted action, the error flag and the state; a package that was
    // unpacked but not configured would show another state.
    EXPECT_NE(status.out.find("Status: install ok installed\n"), std::string::npos) << status.out;

    // The program is started by its path from the host, not inside a chroot, which is why the
    // host's C library can serve it.
    const std::string program = root + "/usr/bin/orthoshim-init";
    const std::string& home = scratch.home;
    const program_result written =
        run_program({program}, {"HOME=" + home, "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"}, temp);
    // The status runs against the usual custom: 1 when the settings were written, 0 for the
    // failure tested below.
    EXPECT_EQ(written.exit_status, 1) << written.err;
    EXPECT_EQ(written.out + written.err, "");
    EXPECT_EQ(read_file(home + "/orthoshim.ini"), expected_managed_text("\r\n"));

    // The installed program is this version, and asking it so writes nothing.
    const program_result version =
        run_program({program, "--version"}, {"HOME=" + home, "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"}, temp);
    EXPECT_EQ(version.exit_status, 0) << version.err;
    EXPECT_EQ(version.out, "orthoshim-init " ORTHOSHIM_VERSION "\n");
    EXPECT_EQ(read_file(home + "/orthoshim.ini"), expected_managed_text("\r\n"));

    // A failure: one warning naming the directory in the way, and exit status 0.
    const std::string blocked = temp + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    // A directory under the file's name blocks the write even when the tests run as root, which
    // taking away write permission would not.
    ASSERT_EQ(mkdir((blocked + "/orthoshim.ini").c_str(), 0755), 0);
    const program_result failed =
        run_program({program}, {"HOME=" + blocked, "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"}, temp);
    EXPECT_EQ(failed.exit_status, 0);
    // Equality allows no second line on the error stream. The warning is picked by its place in
    // WARNING_TEXTS, so reordering that table changes what is expected here.
    EXPECT_EQ(failed.err, expected_warning_line(WARNING_TEXTS[4].japanese));

    bool readable = false;
    EXPECT_EQ(read_file(root + "/usr/share/doc/orthoshim-init/README.md", &readable),
              read_file(ORTHOSHIM_SOURCE_README));
    EXPECT_TRUE(readable);

    // Purging comes last because every step above needs the installed files.
    const program_result purge = run_tool(dpkg({"--purge", "orthoshim-init"}));
    EXPECT_EQ(purge.exit_status, 0) << purge.out << purge.err;
    for (const char* left :
         {"/usr/bin/orthoshim-init", "/usr/share/man/man1/orthoshim-init.1.gz", "/usr/share/doc/orthoshim-init"}) {
        // The documentation directory itself must be gone, not only the files in it.
        EXPECT_FALSE(path_exists(root + left)) << left;
    }
}

// The SHA-256 of the file at path, as sha256sum gives it; "" when it cannot be read.
std::string sha256_of(const std::string& path) {
    // The output is the sum, blanks and the path, so everything before the first blank is the sum.
    const program_result sum = run_program({"/usr/bin/sha256sum", path}, {"LC_ALL=C"});
    return sum.exit_status == 0 ? sum.out.substr(0, sum.out.find(' ')) : "";
}

// The sums tools/release prints agree with the files a user gets: each artefact, the .exe as the
// zip holds it, and orthoshim-init as the package installs it in /usr/bin (stripped, not the build
// tree's own).
TEST_F(DebianPackage, ReleaseSumsAreThoseOfTheFilesAUserGets) {
    REQUIRE_OR_SKIP(is_executable(ORTHOSHIM_UNZIP), "unzip is missing");
    REQUIRE_OR_SKIP(path_exists(ORTHOSHIM_ZIP) && path_exists(ORTHOSHIM_SETUP_EXE),
                    "the Windows zip or installer is missing (they need mingw-w64, zip and makensis)");
    const std::string root = install();
    ASSERT_FALSE(root.empty());
    const program_result printed = run_tool({ORTHOSHIM_SOURCE_DIR "/tools/release", "--sums", ORTHOSHIM_BINARY_DIR});
    ASSERT_EQ(printed.exit_status, 0) << printed.err;
    std::map<std::string, std::string> sums;  // file name: its sum
    std::vector<std::string> names;
    for (const std::string& line : lines_of(printed.out)) {
        const std::size_t gap = line.find("  ");
        // A sum line is 64 hexadecimal digits, two spaces and the name, so its first double space
        // is at 64. A line without a double space gives npos and is dropped as well.
        if (gap != 64) continue;  // a heading
        sums[line.substr(gap + 2)] = line.substr(0, gap);
        // The list keeps the order and any repeated name, which the map would lose; the comparison
        // below relies on both.
        names.push_back(line.substr(gap + 2));
    }
    // For a name without a slash, rfind gives npos, and adding 1 wraps it to 0, so the whole name
    // is returned.
    const auto name_of = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    // The parentheses around the vector keep the preprocessor from taking its commas as separators
    // of the macro's arguments.
    EXPECT_EQ(names, (std::vector<std::string>{name_of(ORTHOSHIM_DEB), name_of(ORTHOSHIM_ZIP),
                                               name_of(ORTHOSHIM_SETUP_EXE), "orthoshim-init.exe", "orthoshim-init"}));
    EXPECT_EQ(sums[name_of(ORTHOSHIM_DEB)], sha256_of(ORTHOSHIM_DEB));
    EXPECT_EQ(sums[name_of(ORTHOSHIM_ZIP)], sha256_of(ORTHOSHIM_ZIP));
    EXPECT_EQ(sums[name_of(ORTHOSHIM_SETUP_EXE)], sha256_of(ORTHOSHIM_SETUP_EXE));
    EXPECT_EQ(sums["orthoshim-init"], sha256_of(root + "/usr/bin/orthoshim-init"));
    const std::string exe = temp + "/orthoshim-init.exe";
    // The member goes through a file because sha256_of takes a path. With -p, unzip writes the
    // bare bytes without any heading.
    write_file(exe, run_tool({ORTHOSHIM_UNZIP, "-p", ORTHOSHIM_ZIP, "orthoshim-init.exe"}).out);
    EXPECT_EQ(sums["orthoshim-init.exe"], sha256_of(exe));
    // The same printed sum must also fit the program the tests ran, which ties the zip, the
    // printed list and the tested file together.
    EXPECT_EQ(sums["orthoshim-init.exe"], sha256_of(ORTHOSHIM_TESTED_EXE));
}

// The manual page in a UTF-8 locale, which shows the Japanese texts, and in the C locale, whose
// ASCII device has no glyph for them and shows each warning by its meaning in parentheses, as the
// program's line has it beside the text; neither may warn.
class ManualPage : public DebianPackage, public testing::WithParamInterface<const char*> {};

TEST_P(ManualPage, RendersWithoutWarnings) {
    REQUIRE_OR_SKIP(is_executable(ORTHOSHIM_MAN), "man is missing");
    const std::string page = unpack() + "/usr/share/man/man1/orthoshim-init.1.gz";
    ASSERT_TRUE(path_exists(page));
    const std::string locale = GetParam();
    // With -l, man takes the argument as a file and not as the name of a page to look up;
    // --warnings has groff report its complaints on the error stream.
    const program_result shown = run_tool({ORTHOSHIM_MAN, "--warnings", "-l", page}, locale);
    EXPECT_EQ(shown.exit_status, 0);
    // This is the check for warnings, since man can exit with 0 after printing some.
    EXPECT_EQ(shown.err, "");
    for (const char* part :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS", "ENVIRONMENT", "FILES", "XDG_CONFIG_HOME",
          "$HOME/orthoshim.ini", "<documents>/aspell/orthoshim.ini", "orthoshim-init " ORTHOSHIM_VERSION,
          "orthoshim-init -h | --help | --version\n", "\n       -h, --help\n"}) {
        // These are sought in the output as laid out, because some of them include line ends and
        // the indentation of a tag.
        EXPECT_NE(shown.out.find(part), std::string::npos) << part;
    }
    const bool shows_japanese = locale == "C.UTF-8";
    // A tag longer than the line goes on over the next: one space for each run of blanks.
    const std::string words = std::regex_replace(shown.out, std::regex("[ \n]+"), " ");
    for (const char* answer : WHERE_ANSWERS) {
        EXPECT_NE(words.find(std::string("(") + answer + ")"), std::string::npos) << answer;
    }
    for (const warning_text& warning : WARNING_TEXTS) {
        // Tests both directions: each text must be present in the UTF-8 locale and absent in the C
        // locale.
        EXPECT_EQ(shown.out.find(warning.japanese) != std::string::npos, shows_japanese) << warning.japanese;
        if (!shows_japanese) {
            EXPECT_NE(words.find(std::string("(") + warning.english + ")"), std::string::npos) << warning.english;
        }
        // Unlike the general meaning above, this one is expected in both locales.
        if (warning.english_unchanged != nullptr) {
            EXPECT_NE(words.find(std::string("(") + warning.english_unchanged + ")"), std::string::npos)
                << warning.english_unchanged;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, ManualPage, testing::Values("C.UTF-8", "C"),
                         [](const testing::TestParamInfo<const char*>& locale) {
                             // gtest accepts only letters, digits and underscores in such names,
                             // so "C.UTF-8" cannot be used as it is.
                             return std::string(locale.param) == "C" ? std::string("CLocale")
                                                                     : std::string("Utf8Locale");
                         });

TEST_F(DebianPackage, LintianFindsNoErrorAndNoWarning) {
    REQUIRE_OR_SKIP(is_executable(ORTHOSHIM_LINTIAN), "lintian is missing");
    const program_result verdict = run_tool({ORTHOSHIM_LINTIAN, "--fail-on", "error,warning", ORTHOSHIM_DEB});
    EXPECT_EQ(verdict.exit_status, 0) << verdict.out << verdict.err;
    for (const std::string& line : lines_of(verdict.out)) {
        // The loop names each offending tag by itself. Comparing from position 0 is allowed for a
        // line shorter than two characters, even an empty one.
        EXPECT_NE(line.compare(0, 2, "E:"), 0) << line;
        EXPECT_NE(line.compare(0, 2, "W:"), 0) << line;
    }
}

class WindowsZip : public WithTemporaryDirectory {
protected:
    void SetUp() override {
        WithTemporaryDirectory::SetUp();
        REQUIRE_OR_SKIP(is_executable(ORTHOSHIM_UNZIP), "unzip is missing");
        REQUIRE_OR_SKIP(path_exists(ORTHOSHIM_ZIP), "the Windows zip is missing (it needs mingw-w64 and zip)");
    }

    std::string member(const std::string& name) {
        const program_result read = run_tool({ORTHOSHIM_UNZIP, "-p", ORTHOSHIM_ZIP, name});
        // A failed read marks the test but still returns what was printed, so the caller's own
        // comparison runs as well.
        EXPECT_EQ(read.exit_status, 0) << read.err;
        return read.out;
    }
};

TEST_F(WindowsZip, HoldsExactlyTheProgramItsTextAndItsLicence) {
    // With -Z1, unzip lists bare names, one to a line, in the order of the archive, so the
    // comparison fixes the order too.
    const program_result names = run_tool({ORTHOSHIM_UNZIP, "-Z1", ORTHOSHIM_ZIP});
    EXPECT_EQ(names.exit_status, 0) << names.err;
    EXPECT_EQ(names.out, "orthoshim-init.exe\nREADME.txt\nLICENSE.txt\n");
}

TEST_F(WindowsZip, ItsLicenceIsTheProjectsWithCrlfLineEnds) {
    bool readable = false;
    std::string license = read_file(ORTHOSHIM_SOURCE_LICENSE, &readable);
    ASSERT_TRUE(readable) << ORTHOSHIM_SOURCE_LICENSE;
    // The expected text starts with the UTF-8 byte order mark, which the source licence is not
    // expected to have.
    std::string crlf = "\xEF\xBB\xBF";
    for (const char c : license) {
        // Each line feed gets a carriage return in front: "a\n" becomes "a\r\n". This presumes a
        // source with plain line feeds; one that had "\r\n" would come out as "\r\r\n".
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(member("LICENSE.txt"), crlf);
    EXPECT_NE(license.find("MIT License"), std::string::npos);
}

TEST_F(WindowsZip, ItsProgramIsTheOneTheWineTestsRan) {
    bool readable = false;
    const std::string tested = read_file(ORTHOSHIM_TESTED_EXE, &readable);
    ASSERT_TRUE(readable) << ORTHOSHIM_TESTED_EXE;
    const std::string shipped = member("orthoshim-init.exe");
    EXPECT_EQ(shipped.size(), tested.size());
    // The comparison is made inside EXPECT_TRUE so that a difference does not print two whole
    // binaries; the sizes above give a first hint.
    EXPECT_TRUE(shipped == tested) << "the zip's orthoshim-init.exe differs from the tested one";
}

TEST_F(WindowsZip, ItsTextHasCrlfLineEndsAndEveryWarningInBothLanguages) {
    const std::string text = member("README.txt");
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << "no UTF-8 byte order mark";
    // Fatal, because the subtraction below would wrap for a text of fewer than two bytes.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    std::size_t bare = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        // The bool adds 0 or 1, and testing for position 0 first avoids reading before the text.
        // In "a\r\nb\n" the line feed at 2 adds 0 and the one at 4 adds 1.
        bare += at == 0 || text[at - 1] != '\r';
    }
    EXPECT_EQ(bare, 0u) << "line feeds without a carriage return";
    // A conversion applied twice leaves "\r\r\n", which the count above does not notice because a
    // carriage return still stands before the line feed.
    EXPECT_EQ(text.find("\r\r"), std::string::npos);
    EXPECT_NE(text.find("orthoshim-init " ORTHOSHIM_VERSION), std::string::npos);
    for (const char* part : {"%HOME%\\orthoshim.ini", "\\aspell\\orthoshim.ini", "Personal",
                             "MIT licence (LICENSE.txt)", "MIT ライセンス (LICENSE.txt)"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    for (const warning_text& warning : WARNING_TEXTS) {
        EXPECT_NE(text.find(warning.japanese), std::string::npos) << warning.japanese;
        EXPECT_NE(text.find(warning.english), std::string::npos) << warning.english;
    }
}

}  // namespace

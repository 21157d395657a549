// The .exe under Wine and the native program, from the same starting file: the same sections, keys
// and values as a Windows reader sees them. Where the bytes differ, it is only Wine's rewriting of
// the whole file; the native program keeps those bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "expected_defaults.h"
#include "run_program.h"
#include "wine_support.h"

namespace {


const char* const MANAGED_SECTIONS[] = {"COMMON", "NOCHECK", "CHARSET_DIC", "CHARSET_ENCODING",
                                        "SEARCH"};

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines of text, each with its line break.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        result.push_back(text.substr(start, next - start));
        start = next;
    }
    return result;
}

std::string without_break(const std::string& line) {
    std::string content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.pop_back();
    }
    return content;
}

// The section a header line opens, upper-cased; false when the line is no header.
bool section_header(const std::string& line, std::string& name) {
    const std::string content = trim(without_break(line));
    if (content.empty() || content.front() != '[' || content.find(']') == std::string::npos) {
        return false;
    }
    name = upper(content.substr(1, content.find(']') - 1));
    return true;
}

// As GetPrivateProfileString reads it: the first section of a name, the first key of a name in
// it, names without regard to case, spaces around '=' trimmed. One "SECTION/KEY=value" line each.
std::string read_like_windows(const std::string& text) {
    std::map<std::string, std::map<std::string, std::string>> view;
    std::map<std::string, std::string>* current = nullptr;
    for (const std::string& line : lines(text)) {
        std::string name;
        if (section_header(line, name)) {
            current = view.count(name) == 0 ? &view[name] : nullptr;
            continue;
        }
        const std::string content = without_break(line);
        const std::size_t equals = content.find('=');
        if (current == nullptr || equals == std::string::npos || trim(content).front() == ';') {
            continue;
        }
        current->emplace(upper(trim(content.substr(0, equals))), trim(content.substr(equals + 1)));
    }
    std::string listing;
    for (const auto& [section, keys] : view) {
        for (const auto& [key, value] : keys) {
            listing += section + "/" + key + "=" + value + "\n";
        }
    }
    return listing;
}

// Wine's rewriting of a whole file: CRLF line ends, blank lines dropped, spaces trimmed at the
// ends of each line and around the '=' of a key.
std::string rewritten_like_wine(const std::string& text) {
    std::string result;
    for (const std::string& line : lines(text)) {
        const std::string content = trim(without_break(line));
        if (content.empty()) {
            continue;
        }
        const std::size_t equals = content.find('=');
        if (content.front() == '[' || content.front() == ';' || equals == std::string::npos) {
            result += content + "\r\n";
        } else {
            result += trim(content.substr(0, equals)) + "=" + trim(content.substr(equals + 1)) + "\r\n";
        }
    }
    return result;
}

// The lines of text outside the managed sections, byte for byte.
std::string unmanaged_lines(const std::string& text) {
    std::string result;
    bool managed = false;
    for (const std::string& line : lines(text)) {
        std::string name;
        if (section_header(line, name)) {
            managed = std::count(std::begin(MANAGED_SECTIONS), std::end(MANAGED_SECTIONS), name) != 0;
        }
        if (!managed) {
            result += line;
        }
    }
    return result;
}

struct crosscheck_case {
    const char* name;
    const char* start;    // the starting file, nullptr for none
    const char* newline;  // the line break the native writer keeps
};

const crosscheck_case CROSSCHECK_CASES[] = {
    {"NoFile", nullptr, "\r\n"},
    {"HandEditedLfFile",
     "text before any section\n; a comment\n\n[Other]\n  name = some value  \nno equals sign\n\n"
     "[common]\nx=1\n[Search]\n26=\"A-Z\"\n1=old\n[nocheck]\n.doc = 5\n ZEZODOZO=1\n"
     "[Tail]\n; kept\nk\t=\tv\n\n",
     "\n"},
    {"CrlfFileWithCharsetSections",
     "[CHARSET_DIC]\r\nen=latin1\r\n[OTHER]\r\nkey = value\r\n\r\n[CHARSET_ENCODING]\r\nen=1\r\n"
     "[NOCHECK]\r\n.txt=1\r\n[LAST]\r\nz=9\r\n",
     "\r\n"},
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const crosscheck_case& check, std::ostream* out) {
    *out << check.name;
}

class WineAndNative : public testing::TestWithParam<crosscheck_case> {};

TEST_P(WineAndNative, LeaveTheSameSettingsAndNativeKeepsTheBytes) {
    const crosscheck_case& check = GetParam();
    const wine_prefix& prefix = shared_wine_prefix();

    const std::string wine_directory = drive_c(prefix, std::string("cross-") + check.name);
    mkdir(wine_directory.c_str(), 0777);
    const std::string native_directory = make_temp_directory();
    ASSERT_FALSE(native_directory.empty());
    if (check.start != nullptr) {
        write_file(wine_directory + "/orthoshim.ini", check.start);
        write_file(native_directory + "/orthoshim.ini", check.start);
    }

    const wine_result wine = run_program_under_wine(prefix, std::string("C:\\cross-") + check.name);
    const program_result native = run_program({ORTHOSHIM_NATIVE_PROGRAM},
                                              {"HOME=" + native_directory, "LANG=C.UTF-8"},
                                              native_directory);
    EXPECT_EQ(wine.exit_status, 1) << wine.output;
    EXPECT_EQ(native.exit_status, 1) << native.err;
    EXPECT_TRUE(wine.boxes.empty()) << wine.output;
    EXPECT_EQ(native.err, "");

    const std::string wine_file = read_file(wine_directory + "/orthoshim.ini");
    const std::string native_file = read_file(native_directory + "/orthoshim.ini");
    remove_tree(native_directory);

    EXPECT_EQ(first_difference(read_like_windows(native_file), read_like_windows(wine_file)), "");
    EXPECT_EQ(first_difference(wine_file, rewritten_like_wine(native_file)), "");
    const std::string start = check.start != nullptr ? check.start : "";
    EXPECT_EQ(first_difference(native_file, unmanaged_lines(start) + expected_managed_text(check.newline)),
              "");
}

INSTANTIATE_TEST_SUITE_P(Files, WineAndNative, testing::ValuesIn(CROSSCHECK_CASES),
                         [](const testing::TestParamInfo<crosscheck_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

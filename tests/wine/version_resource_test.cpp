// What Explorer's Properties shows of orthoshim-init.exe: its version resource, read from the
// file's bytes; and that the build left no link time in the PE header.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "run_program.h"

namespace {

std::string utf16(const std::string& ascii) {
    std::string wide;
    for (const char c : ascii) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return wide;
}

std::uint32_t little_endian_32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The value of a StringFileInfo entry: its UTF-16 key, a terminator, padding, then the UTF-16
// text up to its terminator. "" when the key is absent.
std::string string_value(const std::string& program, const std::string& key) {
    std::size_t at = program.find(utf16(key) + std::string(2, '\0'));
    if (at == std::string::npos) {
        return "";
    }
    at += 2 * key.size() + 2;
    while (at + 1 < program.size() && program[at] == '\0' && program[at + 1] == '\0') {
        at += 2;
    }
    std::string value;
    for (; at + 1 < program.size() && (program[at] != '\0' || program[at + 1] != '\0'); at += 2) {
        value.push_back(program[at + 1] == '\0' ? program[at] : '?');
    }
    return value;
}

class VersionResource : public testing::Test {
protected:
    void SetUp() override {
        bool readable = false;
        program = read_file(ORTHOSHIM_WINDOWS_PROGRAM, &readable);
        ASSERT_TRUE(readable);
    }
    std::string program;
};

TEST_F(VersionResource, FixedInfoHoldsTheProjectVersion) {
    const std::size_t key = program.find(utf16("VS_VERSION_INFO"));
    ASSERT_NE(key, std::string::npos) << "no version resource";
    const std::size_t fixed = program.find("\xBD\x04\xEF\xFE", key);
    ASSERT_NE(fixed, std::string::npos) << "no VS_FIXEDFILEINFO";
    ASSERT_LE(fixed + 24, program.size());
    const std::uint32_t high = (ORTHOSHIM_VERSION_MAJOR << 16) | ORTHOSHIM_VERSION_MINOR;
    const std::uint32_t low = ORTHOSHIM_VERSION_PATCH << 16;
    EXPECT_EQ(little_endian_32(program, fixed + 8), high) << "file version";
    EXPECT_EQ(little_endian_32(program, fixed + 12), low) << "file version";
    EXPECT_EQ(little_endian_32(program, fixed + 16), high) << "product version";
    EXPECT_EQ(little_endian_32(program, fixed + 20), low) << "product version";
}

TEST_F(VersionResource, StringsNameTheProductAndItsFile) {
    EXPECT_EQ(string_value(program, "FileVersion"), ORTHOSHIM_VERSION);
    EXPECT_EQ(string_value(program, "ProductVersion"), ORTHOSHIM_VERSION);
    EXPECT_EQ(string_value(program, "ProductName"), "orthoshim-init");
    EXPECT_EQ(string_value(program, "OriginalFilename"), "orthoshim-init.exe");
    EXPECT_NE(string_value(program, "FileDescription").find("orthoshim.ini"), std::string::npos);
    // U.S. English in Unicode, as the Translation entry says.
    EXPECT_NE(program.find(utf16("040904B0")), std::string::npos);
}

TEST(WindowsExecutable, CarriesNoLinkTime) {
    const program_result dump = run_program({ORTHOSHIM_OBJDUMP, "-p", ORTHOSHIM_WINDOWS_PROGRAM}, {}, ".");
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_NE(dump.out.find("Time/Date\t\tThu Jan  1 00:00:00 1970\n"), std::string::npos) << dump.out;
}

}  // namespace

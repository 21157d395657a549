/*
 * Pins the built-in default tables to exact expected text, so a changed length, escape, key or
 * order fails here. The tables are read directly and the tests share no state they change.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "settings/content.h"

#include "../common/expected_defaults.h"

namespace {

// The stored lengths are the class texts' lengths plus the two quotes.
TEST(DefaultTables, SearchValuesAreQuotedLiteralTextOfTheRightLength) {
    // Entry i is stored under key i + 1. A length of 8 is just the six characters A-Za-z between
    // two quotes.
    const std::size_t lengths[25] = {394, 394, 394, 394, 394, 394, 394, 394, 394, 394, 394, 394, 394,
                                     394, 62,  394, 8,   394, 394, 60,  21,  394, 8,   8,   8};
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i + 1);
        const std::string value = SEARCH_DEFAULTS[i].value;
        EXPECT_EQ(SEARCH_DEFAULTS[i].key, std::to_string(i + 1));
        EXPECT_EQ(value.size(), lengths[i]);
        EXPECT_EQ(value.front(), '"');
        EXPECT_EQ(value.back(), '"');
        EXPECT_EQ(value.substr(0, 7), "\"A-Za-z");
        for (const char c : value) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "only printable ASCII is written";
    }
}

TEST(DefaultTables, EscapesStayAsTextInTheirOrder) {
    const std::string wide = SEARCH_DEFAULTS[0].value;
    const std::string greek = SEARCH_DEFAULTS[14].value;
    EXPECT_NE(wide.find("\\u012F\\u0131\\u0130\\u0136"), std::string::npos);
    // Two six-character escapes, the hyphen and the closing quote make 14, so this range must end
    // the value.
    EXPECT_EQ(wide.substr(wide.size() - 14), "\\u05D0-\\u05EA\"");
    EXPECT_NE(greek.find("\\u1F00?\\u1FFF\\u10140?\\u1018F\""), std::string::npos);
    EXPECT_EQ(std::strcmp(SEARCH_DEFAULTS[16].value, "\"A-Za-z\""), 0);
}

TEST(DefaultTables, NocheckDefaultsAndManagedSectionsInOrder) {
    const std::vector<std::string> sections = expected_managed_sections();
    // Stops the test on a wrong count, before the loop could index sections out of range.
    ASSERT_EQ(sections.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(MANAGED_SECTIONS[i], sections[i]);
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(NOCHECK_DEFAULTS[0].key, ".txt");
    EXPECT_STREQ(NOCHECK_DEFAULTS[0].value, "115564");
    EXPECT_STREQ(NOCHECK_DEFAULTS[1].key, "new");
    EXPECT_STREQ(NOCHECK_DEFAULTS[1].value, "115564");
    EXPECT_STREQ(NOCHECK_DEFAULTS[2].key, "ZezoDozo");
    EXPECT_STREQ(NOCHECK_DEFAULTS[2].value, "21250");
}

}  // namespace

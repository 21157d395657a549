// Faults the fuzzer found in the text edit, each kept as a case that fails without its fix.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/profile_text.h"

namespace {

struct finding {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

const finding FINDINGS[] = {
    // A key line inserted with the file's first break, a lone CR, ahead of a line of only LF: the
    // two read as one CRLF and the blank line was gone.
    {"LoneCrBreakBeforeAnLfLine", "[NOCHECK]\r=1\r\n\n[OTHER]\r=4\n", "NOCHECK", ".txt", "0",
     "[NOCHECK]\r=1\r\n.txt=0\r\n\n[OTHER]\r=4\n"},
    {"EntryAfterHeaderEndedByLf", "[A]\r[B]\n\n", "B", "k", "v", "[A]\r[B]\nk=v\n\n"},
};

TEST(ProfileFindings, EveryByteOutsideTheChangedLinesIsKept) {
    for (const finding& f : FINDINGS) {
        SCOPED_TRACE(f.name);
        std::string after;
        ASSERT_TRUE(apply_profile_call(f.before, f.section, f.key, f.value, after));
        EXPECT_EQ(after, f.after);
    }
}

}  // namespace

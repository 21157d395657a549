#include "platform/posix/unified_diff.h"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

constexpr std::ptrdiff_t context = 3;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// One line of the edit script, with how many lines of each text come before it.
struct edit {
    long long type;  // dtl::SES_COMMON, SES_DELETE or SES_ADD
    const std::string* line;
    std::size_t old_before;
    std::size_t new_before;
};

// "-start,length" as diff(1) writes it: an empty range starts at the line before it.
std::string range(char sign, std::size_t before, std::size_t length) {
    std::string text(1, sign);
    text += std::to_string(length == 0 ? before : before + 1);
    if (length != 1) text += "," + std::to_string(length);
    return text;
}

void add_line(std::string& out, char sign, const std::string& line) {
    out += sign;
    out += line;
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(const std::string& before, const std::string& after, const std::string& old_label,
                         const std::string& new_label) {
    if (before == after) return "";
    const std::vector<std::string> old_lines = lines_of(before);
    const std::vector<std::string> new_lines = lines_of(after);
    dtl::Diff<std::string> diff(old_lines, new_lines);
    diff.compose();
    const auto script = diff.getSes().getSequence();

    std::vector<edit> edits;
    for (const auto& step : script) edits.push_back({step.second.type, &step.first, 0, 0});
    // Within each change, its removed lines before its added ones, as diff(1) shows them.
    for (auto start = edits.begin(); start != edits.end();) {
        const auto stop = std::find_if(start, edits.end(), [](const edit& e) { return e.type == dtl::SES_COMMON; });
        std::stable_partition(start, stop, [](const edit& e) { return e.type == dtl::SES_DELETE; });
        start = stop == edits.end() ? stop : stop + 1;
    }
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (edit& e : edits) {
        e.old_before = old_count;
        e.new_before = new_count;
        if (e.type != dtl::SES_ADD) ++old_count;
        if (e.type != dtl::SES_DELETE) ++new_count;
    }
    edits.push_back({dtl::SES_COMMON, nullptr, old_count, new_count});  // the end of both texts
    const auto size = static_cast<std::ptrdiff_t>(edits.size() - 1);

    std::string out = "--- " + old_label + "\n+++ " + new_label + "\n";
    std::ptrdiff_t i = 0;
    while (i < size) {
        if (edits[i].type == dtl::SES_COMMON) {
            ++i;
            continue;
        }
        // A hunk: this change and every next one with no more than two contexts between them.
        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, i - context);
        std::ptrdiff_t last_change = i;
        for (std::ptrdiff_t j = i + 1; j < size && j <= last_change + 2 * context + 1; ++j) {
            if (edits[j].type != dtl::SES_COMMON) last_change = j;
        }
        const std::ptrdiff_t end = std::min(size, last_change + 1 + context);
        const edit& from = edits[first];
        const edit& to = edits[end];
        out += "@@ " + range('-', from.old_before, to.old_before - from.old_before) + " " +
               range('+', from.new_before, to.new_before - from.new_before) + " @@\n";
        for (std::ptrdiff_t j = first; j < end; ++j) {
            const char sign = edits[j].type == dtl::SES_COMMON ? ' ' : edits[j].type == dtl::SES_DELETE ? '-' : '+';
            add_line(out, sign, *edits[j].line);
        }
        i = end;
    }
    return out;
}

#include "platform/posix/profile/placement.h"

#include "platform/posix/profile/run.h"

namespace {

struct placement_row {
    bool (*allowed)(const placing& p);
    outcome (*place)(placing& p);
};

// clang-format off
constexpr placement_row placements[] = {
    {[](const placing& p) { return !p.b.file; },                    place_at_missing_name},
    {[](const placing& p) { return p.b.file && p.r.fs.exchange; },  place_by_exchange},
    {[](const placing& p) { return p.b.file && p.r.fs.links; },     place_by_link},
    {[](const placing& p) { return static_cast<bool>(p.b.file); },  place_by_rename},
};
// clang-format on

}  // namespace

outcome place(placing& p) {
    outcome placed = failed_at(failed_step::place);
    for (const placement_row& row : placements) {
        if (!row.allowed(p)) continue;
        placed = row.place(p);
        // Refused, and the profile learned it: the next row.
        if (placed.is == outcome::failed && !row.allowed(p)) continue;
        break;
    }
    return placed;
}

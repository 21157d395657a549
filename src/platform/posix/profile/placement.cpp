#include "platform/posix/profile/placement.h"

#include <cerrno>
#include <tuple>

#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/system_calls.h"

namespace {

struct placement_row {
    bool (*allowed)(const placing& p);
    outcome (*place)(placing& p);
};

// clang-format off
constexpr placement_row placements[] = {
    {[](const placing& p) { return !p.b.exists; },                    place_at_missing_name},
    {[](const placing& p) { return p.b.exists && p.r.fs.exchange; },  place_by_exchange},
    {[](const placing& p) { return p.b.exists && p.r.fs.links; },     place_by_link},
    {[](const placing& p) { return p.b.exists; },                     place_by_rename},
};
// clang-format on

}  // namespace

bool let_basis_go(placing& p) {
    if (!p.r.fs.open_files_refused) return true;
    if (p.b.file) {
        if (p.b.lease.broken()) return false;
        p.b.lease.release();
        p.b.file.reset();
    }
    p.file.let_go();
    return true;
}

outcome rename_into_place(placing& p) {
    if (rename_file(p.dir, p.file.name(), p.name, 0, p.injected) == 0) return done;
    std::ignore = learn(p.r.fs, feature::open_files_refused, errno);
    return failed_at(failed_step::place);
}

outcome place(placing& p) {
    outcome placed = failed_at(failed_step::place);
    for (const placement_row& row : placements) {
        while (row.allowed(p)) {
            const int refusals = p.r.fs.refusals;
            placed = row.place(p);
            // Refused, and the profile learned it: the row again while it allows it, else the next.
            if (placed.is != outcome::failed || p.r.fs.refusals == refusals) return placed;
        }
    }
    return placed;
}

#include "platform/posix/profile/placement.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>

#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/listing.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/system_calls.h"

namespace {

struct placement_row {
    bool (*allowed)(const placing& p);
    outcome (*place)(placing& p);
};

// clang-format off
constexpr placement_row placements[] = {
    // A file that is a mount point of its own can be neither exchanged nor renamed over, and
    // where files are sent late nothing the run makes can be renamed.
    {[](const placing& p) { return p.b.exists && writes_at_name(p.r.fs, true); },  place_in_place},
    {[](const placing& p) { return !p.b.exists && writes_at_name(p.r.fs, false); }, place_made_at_name},
    {[](const placing& p) { return !p.b.exists; },                    place_at_missing_name},
    {[](const placing& p) { return p.b.exists && p.r.fs.exchange; },  place_by_exchange},
    {[](const placing& p) { return p.b.exists && p.r.fs.links; },     place_by_link},
    {[](const placing& p) { return p.b.exists; },                     place_by_rename},
};
// clang-format on

}  // namespace

bool writes_at_name(const file_system& fs, bool exists) { return fs.late_sends || (exists && fs.name_mounted); }

bool let_basis_go(placing& p, bool outwaits_hidden) {
    if (!p.r.fs.open_files_refused && (p.r.fs.hidden_as == nullptr || !outwaits_hidden)) return true;
    if (p.b.file) {
        // A writer waits in its open on the lease. Where the file may stay open, it does, hidden,
        // so that what the writer then writes is waited out and carried over.
        if (p.b.lease.broken()) return !p.r.fs.open_files_refused;
        p.b.lease.release();
        p.b.file.reset();
    }
    // Only a refusal concerns the new file: it is what is renamed, not what is renamed over.
    if (p.r.fs.open_files_refused) p.file.let_go();
    return true;
}

std::set<std::string> hidden_names(const placing& p) {
    if (p.r.fs.hidden_as == nullptr) return {};
    const std::size_t length = std::strlen(p.r.fs.hidden_as);
    const std::vector<std::string> names =
        names_in(p.dir, [&](const char* entry) { return std::strncmp(entry, p.r.fs.hidden_as, length) == 0; });
    return {names.begin(), names.end()};
}

bool outwait_hidden(placing& p, const std::set<std::string>& before) {
    std::chrono::steady_clock::duration pause = first_pause;
    for (;;) {
        const std::set<std::string> now = hidden_names(p);
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return true;
        if (!pause_within(p.r.writers_wait, pause)) return false;
    }
}

void learn_busy(placing& p, int error) {
    if (error != EBUSY) return;
    std::ignore =
        learn(p.r.fs, is_mount_point(p.dir, p.name) ? feature::name_mounted : feature::open_files_refused, error);
}

outcome rename_into_place(placing& p) {
    int injected = p.injected;
    const auto rename_once = [&] {
        return rename_file(p.dir, p.file.name(), p.name, 0, std::exchange(injected, 0)) == 0;
    };
    // Where a file open is known to be refused, one still open somewhere is waited for: the new
    // file's own close may still be on its way to the server. A name that is a mount point refuses
    // every rename, open or not.
    const bool waits = p.r.fs.open_files_refused && !is_mount_point(p.dir, p.name);
    if (waits ? once_closed(p.r, rename_once) : rename_once()) return done;
    learn_busy(p, errno);
    // The refused rename may have removed the basis and left the name empty (file_system.h): the
    // new file stays, its record with it, for the next run to put back, and the run stops.
    struct stat named {};
    if (p.r.fs.replace_removes_first && fstatat(p.dir, p.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        p.r.stopped = true;
        p.r.own_name_left = true;
        std::ignore = p.file.take(true);
    }
    return failed_at(failed_step::place);
}

outcome place(placing& p) {
    outcome placed = failed_at(failed_step::place);
    for (std::size_t row = 0; row < std::size(placements);) {
        if (!placements[row].allowed(p)) {
            ++row;
            continue;
        }
        const int learned = p.r.fs.learned;
        placed = placements[row].place(p);
        if (placed.is != outcome::failed || p.r.fs.learned == learned) return placed;
        // Refused, and the profile learned why: the first row it now allows.
        row = 0;
    }
    return placed;
}

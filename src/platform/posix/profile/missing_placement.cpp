// Where there was no file at the name: the new file takes it only while it is still missing.
//
//   the new file let go where open files are refused (placement.h)
//   rename without replacing (renames.h)   done; a file there now: changed; else failed (place)
#include <cerrno>
#include <tuple>

#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"

outcome place_at_missing_name(placing& p) {
    std::ignore = let_basis_go(p, false);
    const outcome renamed = rename_without_replacing(p.r.fs, p.dir, p.file.name(), p.name, p.injected);
    // A refusal to rename the open new file (EBUSY) is learned: place() tries again.
    if (renamed.is == outcome::failed) std::ignore = learn(p.r.fs, feature::open_files_refused, errno);
    return renamed;
}

// Where there was no file at the name: the new file takes it only while it is still missing.
//
//   rename without replacing (renames.h)   done; a file there now: changed; else failed (place)
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/profile/run.h"

outcome place_at_missing_name(placing& p) {
    return rename_without_replacing(p.r.fs, p.dir, p.file.name(), p.name, p.injected);
}

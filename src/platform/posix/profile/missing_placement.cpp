// Where there was no file at the name: the new file takes it only while it is still missing.
//
//   rename without replacing (file_system.h)   done: done; a file there now: changed; else failed
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"

placement_result place_at_missing_name(const placing& p) {
    switch (rename_without_replacing(p.dir, p.file.name(), p.name, true)) {
    case no_replace::done: return placement_result::done;
    case no_replace::taken: return placement_result::changed;
    case no_replace::failed: break;
    }
    return failing(failed_step::exchange, placement_result::failed);
}

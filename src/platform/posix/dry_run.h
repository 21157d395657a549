// A dry run: the program's own sequence over file services that look and read as a run does and
// write nothing, the set start_dry_run puts in use (file_services.h). While one is on,
// CreateDirectoryA only notes the directory a run would make, when
// it could make it; GetFileAttributesA sees that directory, and the file the run's writes would
// make; WritePrivateProfileStringA reads the file once, as the writer reads it, then applies each
// call's edit, the writer's own, to the text the file would hold by then. A call fails where the
// writer would fail to reach or read the file, to make the edit, or to make its new file there; a
// full disk is not foreseen.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/services.h"

// A file the dry run's writes reached.
struct planned_file {
    std::string path;       // as the file services take it (native)
    bool existed = false;   // a file was there
    struct stat status {};  // of that file, as read
    std::string before;     // its bytes as read; "" when there was none
    std::string after;      // what the writes would leave
};

// Starts a dry run. A quiet one also drops every warning: the run after it shows its own.
void start_dry_run(bool quiet);
// Ends the dry run: the file services write again. The files its writes reached, in order.
std::vector<planned_file> finish_dry_run();

// True while a quiet dry run is on: warnings are dropped.
bool dry_run_is_quiet();
// True once a write of the dry run would have changed a file or made one, as the writer's
// run_has_written() tells of a run.
bool dry_run_has_written();

// The services' meanings during a dry run, for native paths.
// True, with attributes set, when the plan decides what path is: the directory the run would make,
// a file in it, or a file the run would create; false when the disk tells.
bool planned_attributes(const std::string& path, DWORD& attributes);
// True, noting it, when the directory could be made: its name free, its parent writable.
bool plan_directory(const std::string& path);
// WritePrivateProfileStringA's result, with the edit applied to the planned text.
bool plan_profile_write(LPCSTR section, LPCSTR key, LPCSTR value, const std::string& path);

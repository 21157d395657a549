// The file services a run calls, as one set chosen at start-up: the disk's, or a dry run's, which
// look and read as a run does and write nothing (dry_run.h). GetFileAttributesA,
// CreateDirectoryA and WritePrivateProfileStringA (files.cpp) call the set in use; none of them
// asks which it is.
#pragma once

#include <string>

#include "platform/services.h"

struct file_services {
    // GetFileAttributesA of a native path.
    DWORD (*attributes)(const std::string& path);
    // CreateDirectoryA of a native path.
    bool (*make_directory)(const std::string& path);
    // WritePrivateProfileStringA.
    BOOL (*write_profile_string)(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);
    // True once a write of the run put bytes at a file's name: a failure's warning says so.
    bool (*has_written)();
};

// The disk's services: the program's own meaning of each.
const file_services& disk_services();

// Makes services the set the file services call from now on; the disk's until then.
void use_file_services(const file_services& services);

// The set in use.
const file_services& file_services_in_use();

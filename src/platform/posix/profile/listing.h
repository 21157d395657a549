// The names in a directory, read in one pass before any of them is acted on.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

// The names of dir's entries for which keep(name) is true; none where dir cannot be listed.
template <typename Keep>
std::vector<std::string> names_in(int dir, Keep keep) {
    std::vector<std::string> names;
    unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listing.get()), closedir);
    if (entries == nullptr) return names;
    listing.release();  // the listing's own now
    while (const dirent* entry = readdir(entries.get())) {
        if (keep(entry->d_name)) names.emplace_back(entry->d_name);
    }
    return names;
}

#include "platform/posix/dry_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/file_services.h"
#include "platform/posix/native_path.h"
#include "platform/posix/profile/basis.h"
#include "platform/posix/profile/locate.h"
#include "platform/posix/profile/profile_text.h"
#include "platform/posix/profile/run.h"

namespace {

// The writer's rereads of a file whose name changed while it looked.
constexpr int max_reads = 8;

struct planned_file_state {
    planned_file file;
    bool exists = false;      // after the writes so far
    bool may_create = false;  // the writer could make its new file beside it
};

struct dry_run_state {
    bool on = false;
    bool quiet = false;
    std::string directory;  // the directory the run would make, or ""
    std::vector<planned_file_state> files;
};

dry_run_state& state() {
    static dry_run_state plan;
    return plan;
}

// path without trailing slashes, "/" kept.
std::string trimmed(const std::string& path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

// The directory path's file is in, as trimmed() gives it; "" for a name alone.
std::string parent_of(const std::string& path) {
    const std::string name = trimmed(path);
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? "" : trimmed(name.substr(0, slash + 1));
}

bool in_planned_directory(const std::string& path) {
    return !state().directory.empty() && parent_of(path) == state().directory;
}

// A new file could be made in dir and later renamed and removed there: the caller may write and
// search it, on a writable file system, and it is neither append-only nor immutable.
bool may_create_in(int dir) { return faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0 && profile_of(dir).removable; }

// A directory the run makes gets mode 0777 less the umask: whether its owner may write in it.
bool may_create_in_new_directory() {
    const mode_t mask = umask(0);
    umask(mask);
    return geteuid() == 0 || (mask & (S_IWUSR | S_IXUSR)) == 0;
}

planned_file_state* find(const std::string& path) {
    for (planned_file_state& planned : state().files) {
        if (planned.file.path == path) return &planned;
    }
    return nullptr;
}

// The file at path read as the writer reads it, into a new plan entry; null when the writer could
// not read it.
planned_file_state* read_planned(const std::string& path) {
    planned_file_state planned;
    planned.file.path = path;
    if (in_planned_directory(path)) {
        planned.may_create = may_create_in_new_directory();
    } else {
        unique_fd dir;
        std::string name;
        if (!locate(path, dir, name)) return nullptr;
        // A run of its own, which the writer's run never sees.
        run_state reading;
        reading.fs = profile_of(dir.get());
        basis read;
        outcome seen = changed;
        for (int tries = 0; tries < max_reads && seen.is == outcome::changed; ++tries) {
            seen = read_basis(reading, dir.get(), name, read);
        }
        if (seen.is != outcome::done) return nullptr;
        planned.file.existed = read.exists;
        planned.file.status = read.status;
        planned.file.before.swap(read.text);
        planned.may_create = may_create_in(dir.get());
    }
    planned.file.after = planned.file.before;
    planned.exists = planned.file.existed;
    state().files.push_back(std::move(planned));
    return &state().files.back();
}

DWORD planned_or_disk_attributes(const std::string& path) {
    DWORD attributes = 0;
    return planned_attributes(path, attributes) ? attributes : disk_services().attributes(path);
}

BOOL plan_write(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    // Out of memory, this one call fails, as the writer's does.
    try {
        return section != nullptr && file != nullptr && plan_profile_write(section, key, value, native_path(file)) ? 1
                                                                                                                   : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

constexpr file_services dry_run_services{planned_or_disk_attributes, plan_directory, plan_write, dry_run_has_written};

}  // namespace

void start_dry_run(bool quiet) {
    state() = dry_run_state{};
    state().on = true;
    state().quiet = quiet;
    use_file_services(dry_run_services);
}

std::vector<planned_file> finish_dry_run() {
    use_file_services(disk_services());
    std::vector<planned_file> files;
    for (planned_file_state& planned : state().files) files.push_back(std::move(planned.file));
    state() = dry_run_state{};
    return files;
}

bool dry_run_is_quiet() { return state().on && state().quiet; }

bool dry_run_has_written() {
    for (const planned_file_state& planned : state().files) {
        if (planned.exists != planned.file.existed || planned.file.after != planned.file.before) return true;
    }
    return false;
}

bool planned_attributes(const std::string& path, DWORD& attributes) {
    if (!state().directory.empty() && trimmed(path) == state().directory) {
        attributes = FILE_ATTRIBUTE_DIRECTORY;
        return true;
    }
    const planned_file_state* planned = find(path);
    if (planned != nullptr && planned->exists && !planned->file.existed) {
        attributes = FILE_ATTRIBUTE_NORMAL;
        return true;
    }
    if (in_planned_directory(path)) {
        attributes = INVALID_FILE_ATTRIBUTES;
        return true;
    }
    return false;
}

bool plan_directory(const std::string& path) {
    const std::string name = trimmed(path);
    struct stat status {};
    // Anything at the name, a link included, makes the creation fail.
    if (name.empty() || lstat(name.c_str(), &status) == 0 || errno != ENOENT) return false;
    unique_fd parent;
    std::string last;
    if (!locate(name, parent, last) || !may_create_in(parent.get())) return false;
    state().directory = name;
    return true;
}

bool plan_profile_write(LPCSTR section, LPCSTR key, LPCSTR value, const std::string& path) {
    planned_file_state* planned = find(path);
    if (planned == nullptr) planned = read_planned(path);
    if (planned == nullptr) return false;
    std::string edited;
    if (!apply_profile_call(planned->file.after, section, key, value, edited)) return false;
    // As the writer: no change to make, nothing to write (a missing file stays missing).
    if (edited == planned->file.after && (planned->exists || edited.empty())) return true;
    if (!planned->may_create) return false;
    planned->file.after.swap(edited);
    planned->exists = true;
    return true;
}

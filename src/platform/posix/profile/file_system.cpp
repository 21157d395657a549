#include "platform/posix/profile/file_system.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t fuse_type = 0x65735546;  // FUSE_SUPER_MAGIC, which linux/magic.h lacks

// A mount type's facts: its statfs type and, for FUSE, the type the mount table gives it.
struct row {
    std::uint32_t type;
    const char* table_type;  // FUSE only ("fuse.sshfs"); "" for the kernel's own file systems
    // The kernel's own: its files change only through this kernel's opens of them, and no other
    // machine reaches them (file_system.h's lease_sees_every_writer and one_machine).
    bool lease_sees_every_writer;
    bool replaced_readable;
    bool open_files_refused;
    bool replace_removes_first;
    bool late_sends;
    const char* hidden_as;  // file_system.h's; "" for none
};

// The mount types whose facts differ from a file system's defaults (file_system.h); any other
// type has those.
// clang-format off
constexpr row mount_types[] = {
    // type                table type       lease sees    replaced   open files  replace  late    hidden as
    //                                      every writer  readable   refused     removes  sends
    //                                                                           first
    {EXT4_SUPER_MAGIC,     "",              true,         true,      false,      false,   false,  ""},  // ext2, ext3 and ext4 share it
    {XFS_SUPER_MAGIC,      "",              true,         true,      false,      false,   false,  ""},
    {BTRFS_SUPER_MAGIC,    "",              true,         true,      false,      false,   false,  ""},
    {F2FS_SUPER_MAGIC,     "",              true,         true,      false,      false,   false,  ""},
    {REISERFS_SUPER_MAGIC, "",              true,         true,      false,      false,   false,  ""},
    {NILFS_SUPER_MAGIC,    "",              true,         true,      false,      false,   false,  ""},
    {TMPFS_MAGIC,          "",              true,         true,      false,      false,   false,  ""},
    {RAMFS_MAGIC,          "",              true,         true,      false,      false,   false,  ""},
    {fuse_type,            "fuse.rclone",   false,        false,     false,      false,   false,  ""},
    {fuse_type,            "fuse.smbnetfs", false,        true,      true,       true,    false,  ""},
    // libfuse's own file systems move a file open when renamed over to a hidden name.
    {fuse_type,            "fuse.sshfs",    false,        true,      false,      false,   false,  ".fuse_hidden"},
    {fuse_type,            "fuse.encfs",    false,        true,      false,      false,   false,  ".fuse_hidden"},
    // davfs2 mounts by itself, not through libfuse, and names no subtype: the plain type, mounted
    // from its server's URL (as the user gave it, with or without a scheme), is its own, as
    // mount_table_type tells it from a libfuse program's that names none. Its options are FUSE's,
    // so they tell no more. Known from the type, never learned from its EIO, which a failing disk
    // answers too.
    {fuse_type,            "fuse",          false,        true,      false,      false,   true,   ""},
};
// clang-format on

// The type the mount table gives the mount dir is on ("fuse.sshfs", "fuse"); "" when it cannot
// tell, or for a plain "fuse" mounted from a path: a libfuse program that names no subtype
// (bindfs, ntfs-3g) is mounted from a directory, a device or an image, davfs2 from its server's
// URL.
std::string mount_table_type(int dir) {
    struct stat status {};
    if (fstat(dir, &status) != 0) return "";
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return "";
    const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    std::string found;
    char line[4096];
    while (fgets(line, sizeof line, table) != nullptr) {
        // "id parent major:minor root point options [optional...] - type source super-options"
        char id[32], parent[32], numbers[32];
        if (sscanf(line, "%31s %31s %31s", id, parent, numbers) != 3 || device != numbers) continue;
        const char* rest = std::strstr(line, " - ");
        char type[64];
        char source[2];
        const int fields = rest != nullptr ? sscanf(rest, " - %63s %1s", type, source) : 0;
        if (fields >= 1) found = type;
        if (fields == 2 && found == "fuse" && source[0] == '/') found.clear();
        break;
    }
    fclose(table);
    return found;
}

bool no_such_call(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Errors that speak of a name, of memory or of an interruption, not of the file system.
bool passing(int error) { return error == EEXIST || error == ENOENT || error == ENOMEM || error == EINTR; }

}  // namespace

file_system profile_of(int dir) {
    file_system fs;
    int flags = 0;
    fs.removable = ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 || (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
    struct statfs status {};
    if (fstatfs(dir, &status) != 0) return fs;
    // The types are 32 bits; f_type is a signed word, sign-extended where it is wider.
    const auto type = static_cast<std::uint32_t>(status.f_type);
    const std::string table_type = type == fuse_type ? mount_table_type(dir) : "";
    for (const row& r : mount_types) {
        if (r.type != type || table_type != r.table_type) continue;
        fs.lease_sees_every_writer = r.lease_sees_every_writer;
        fs.one_machine = r.lease_sees_every_writer;
        fs.replaced_readable = r.replaced_readable;
        fs.open_files_refused = r.open_files_refused;
        fs.replace_removes_first = r.replace_removes_first;
        fs.late_sends = r.late_sends;
        if (*r.hidden_as != '\0') fs.hidden_as = r.hidden_as;
        break;
    }
    return fs;
}

bool learn(file_system& fs, feature what, int error) {
    bool refused = false;
    bool* allowed = nullptr;
    switch (what) {
    case feature::exchange:
        allowed = &fs.exchange;
        refused = no_such_call(error);
        break;
    case feature::no_replace:
        allowed = &fs.no_replace;
        refused = no_such_call(error);
        break;
    case feature::links:
        // Any refusal but of a name or a passing want: EPERM without hard links, ERANGE on cryfs,
        // EIO on rclone.
        allowed = &fs.links;
        refused = !passing(error);
        break;
    case feature::unnamed_files:
        // EISDIR from kernels that know no O_TMPFILE; ENOENT from a naming without /proc.
        allowed = &fs.unnamed_files;
        refused = no_such_call(error) || error == EISDIR || error == ENOENT;
        break;
    case feature::marks:
        // A file's own refusal (its owner, a sticky directory) or a full disk is not the file
        // system's.
        allowed = &fs.marks;
        refused = !passing(error) && error != EACCES && error != EPERM && error != ENOSPC && error != EDQUOT;
        break;
    case feature::record_appends:
        // rclone without its cache answers ESPIPE to an appending write to a file it did not
        // just make, after a second's wait, and so to every such line.
        allowed = &fs.record_appends;
        refused = !passing(error);
        break;
    case feature::modes:
        allowed = &fs.modes;
        refused = error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
        break;
    case feature::open_files_refused:
    case feature::name_mounted: {
        // SMB refuses to replace or remove a file someone has open; no one may rename over a
        // mount point.
        bool& refusing = what == feature::name_mounted ? fs.name_mounted : fs.open_files_refused;
        if (error == EBUSY && !refusing) {
            refusing = true;
            ++fs.learned;
        }
        return error == EBUSY;
    }
    case feature::access_by_descriptor:
        // Kernels before 5.8 have no faccessat2, glibc's fallback refuses AT_EMPTY_PATH, and a
        // container's seccomp filter may refuse the call.
        allowed = &fs.access_by_descriptor;
        refused = error == ENOSYS || error == EINVAL || error == EPERM;
        break;
    }
    if (refused && *allowed) {
        *allowed = false;
        ++fs.learned;
    }
    return refused;
}

bool no_sync_here(int error) { return no_such_call(error); }

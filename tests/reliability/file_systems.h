// The file systems users' homes and Documents folders live on, each mounted afresh for a test:
// loop images (ext4, and NTFS, exFAT and FAT through their FUSE drivers), FUSE layers over a
// directory (bindfs, mergerfs, unionfs-fuse, fuse-overlayfs), encrypted folders (gocryptfs, cryfs,
// securefs, also case-insensitive), a cloud folder's mount (rclone over a local folder, without
// and with its write cache), and network homes, each a real server of the test's own on a free
// port of 127.0.0.1 serving a folder of the test's tree, and its real FUSE client: SFTP (an sshd,
// with sshfs), an SMB share (a Samba smbd, with smbnetfs) and WebDAV (rclone serve webdav, with
// davfs2 and with rclone mount, without and with its write cache). A network home can be mounted
// a second time by a client process of its own, as another machine would. Mounting needs root,
// /dev/fuse and, for exFAT, a loop device; without them a test skips with the reason.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "../common/skip_or_fail.h"

struct file_system_kind {
    const char* name;       // for test names: letters, digits and '_'
    const char* program;    // the mount program that must be installed, or "" for the kernel's
    bool image;             // mounted from a loop image (else layered over a directory)
    bool renames_exchange;  // renameat2(RENAME_EXCHANGE) works
    bool hard_links;        // link() works
};

// Test parameters print as their name.
inline void PrintTo(const file_system_kind& kind, std::ostream* out) { *out << kind.name; }

// Every kind, in the order the tests list them.
const std::vector<file_system_kind>& file_system_kinds();

// The kind of that name; throws std::runtime_error when there is none.
const file_system_kind& kind_named(const std::string& name);

// One mounted file system of a kind, unmounted and removed when it goes. `options` are extra
// mount options of the driver (for exFAT, say "umask=000" as a dual-boot fstab line has it).
class scratch_mount {
public:
    scratch_mount() = default;
    scratch_mount(const scratch_mount&) = delete;
    scratch_mount& operator=(const scratch_mount&) = delete;
    ~scratch_mount();

    // Mounts a fresh file system; false with why() set when this machine cannot. The root of
    // the file system is dir(); everyone may write it (mode 0777 where the file system keeps modes).
    bool mount(const file_system_kind& kind, const std::string& options = "");

    const std::string& dir() const { return dir_; }
    // The directory a layer or a server serves as dir(): what is there, seen past the mount. On a
    // network home, the truth on the server.
    std::string backing() const { return root_ + "/lower"; }
    // The server the mount talks to (the sshd, smbd or WebDAV server), or -1.
    pid_t server() const { return server_; }
    // Unmounts (a mount whose server side died, too) and mounts the same again; network homes only.
    bool remount();
    // Mounts the same server folder once more at other_dir(), through a client process of its
    // own, as a second machine would: its locks, leases and caches are unseen by the first mount.
    // Network homes only; false with why() set. Unmounted with the rest.
    bool mount_other_machine();
    const std::string& other_dir() const { return other_.dir; }
    const std::string& why() const { return why_; }
    // True when the reason is a missing tool the set-up should have installed (CI fails on it),
    // false when it is the machine's (no root, no /dev/fuse, no loop device).
    bool missing_install() const { return missing_install_; }
    // True when a tool of the mount was ended by a signal (the kernel's OOM killer, say): no fact
    // of the machine either, so CI fails on it too.
    bool tool_killed() const { return tool_killed_; }

private:
    // A network home's client: its mount point, the served folder in it, and its process.
    struct client {
        std::string point;
        std::string dir;
        pid_t pid = -1;
        bool child = false;    // pid is this process's child (else a daemon that forked away)
        std::string pid_file;  // where the daemon notes its pid, removed after it
        bool mounted = false;
    };
    bool start_server();
    void stop_server();
    bool mount_client(client& at);
    void unmount_client(client& at);
    void unmount();

    std::string kind_;
    std::string options_;
    std::string root_;  // the temporary directory holding image, layers and mount point
    std::string mount_point_;
    std::string dir_;
    std::string loop_device_;    // attached for the mount, detached after it
    pid_t server_ = -1;          // a server the mount talks to, stopped after it
    bool server_group_ = false;  // the server leads a process group of its own, stopped whole
    int port_ = 0;
    client this_;   // a network home's mount at mount_point_
    client other_;  // the same folder mounted by another machine
    std::string why_;
    bool missing_install_ = false;
    bool tool_killed_ = false;
    bool mounted_ = false;
};

// Skips the test with the reason, or fails it under CI=true when the reason is a missing install
// or a tool ended by a signal; a machine without /dev/fuse or loop devices skips even under CI,
// since no set-up can add them.
// Use as: MOUNT_OR_SKIP(scratch, kind, options), options "" for none.
#define MOUNT_OR_SKIP(scratch, kind, options)                                                            \
    do {                                                                                                 \
        if (!(scratch).mount((kind), (options))) {                                                       \
            if ((scratch).missing_install() && under_ci()) {                                             \
                FAIL() << (kind).name << ": " << (scratch).why() << " (tools/setup installs it)";        \
            }                                                                                            \
            if ((scratch).tool_killed() && under_ci()) FAIL() << (kind).name << ": " << (scratch).why(); \
            GTEST_SKIP() << (kind).name << ": " << (scratch).why();                                      \
        }                                                                                                \
    } while (0)

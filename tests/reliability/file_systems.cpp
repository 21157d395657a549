#include "file_systems.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "../common/run_program.h"

namespace {

const std::vector<std::string> tool_environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
constexpr off_t image_size = off_t{64} << 20;

bool installed(const std::string& program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (access((dir + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Runs a tool by name; on failure sets why to what it said.
bool run_tool(const std::vector<std::string>& argv, std::string& why, std::string* out = nullptr) {
    std::string path;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (access((dir + argv[0]).c_str(), X_OK) == 0) {
            path = dir + argv[0];
            break;
        }
    }
    std::vector<std::string> command = argv;
    command[0] = path;
    const program_result result = run_program(command, tool_environment);
    if (out != nullptr) *out = result.out;
    if (result.exit_status == 0) return true;
    why = argv[0] + " failed (" + std::to_string(result.exit_status) + "): " + result.err;
    return false;
}

bool make_image(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, image_size) == 0;
    close(fd);
    return ok;
}

std::string with_options(const std::string& fixed, const std::string& extra) {
    if (extra.empty()) return fixed;
    return fixed.empty() ? extra : fixed + "," + extra;
}

}  // namespace

const std::vector<file_system_kind>& file_system_kinds() {
    static const std::vector<file_system_kind> kinds = {
        {"ext4", "mkfs.ext4", true, true, true},
        {"ntfs_3g", "ntfs-3g", true, false, true},
        {"exfat_fuse", "mount.exfat-fuse", true, false, false},
        {"fusefat", "fusefat", true, false, false},
        {"bindfs", "bindfs", false, false, true},
        {"mergerfs", "mergerfs", false, false, true},
        {"unionfs_fuse", "unionfs-fuse", false, false, true},
        {"fuse_overlayfs", "fuse-overlayfs", false, true, true},
        {"encfs", "encfs", false, false, true},
    };
    return kinds;
}

bool scratch_mount::mount(const file_system_kind& kind, const std::string& options) {
    const std::string name = kind.name;
    if (geteuid() != 0) {
        why_ = "mounting needs root";
        return false;
    }
    if (name != "ext4" && access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "no /dev/fuse on this machine";
        return false;
    }
    const std::vector<std::string> needed =
        name == "ext4"         ? std::vector<std::string>{"mkfs.ext4"}
        : name == "ntfs_3g"    ? std::vector<std::string>{"ntfs-3g", "mkntfs"}
        : name == "exfat_fuse" ? std::vector<std::string>{"mount.exfat-fuse", "mkfs.exfat", "losetup"}
        : name == "fusefat"    ? std::vector<std::string>{"fusefat", "mkfs.vfat"}
                               : std::vector<std::string>{kind.program};
    for (const std::string& program : needed) {
        if (!installed(program)) {
            why_ = program + " is not installed";
            missing_install_ = true;
            return false;
        }
    }
    if (kind.image && (name == "exfat_fuse" || name == "ext4") && access("/dev/loop-control", R_OK | W_OK) != 0) {
        why_ = "no loop device on this machine";
        return false;
    }

    root_ = make_temp_directory();
    if (root_.empty()) {
        why_ = "no temporary directory";
        return false;
    }
    mount_point_ = root_ + "/mount";
    const std::string image = root_ + "/image";
    const std::string lower = root_ + "/lower";
    const std::string upper = root_ + "/upper";
    const std::string work = root_ + "/work";
    for (const std::string& dir : {mount_point_, lower, upper, work}) {
        if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0) {
            why_ = "cannot make " + dir;
            return false;
        }
    }
    if (kind.image && !make_image(image)) {
        why_ = "cannot make an image file";
        return false;
    }

    bool ok = false;
    if (name == "ext4") {
        std::string device;
        ok = run_tool({"mkfs.ext4", "-q", "-F", image}, why_) && run_tool({"losetup", "-f", "--show", image}, why_, &device);
        if (ok) {
            loop_device_ = device.substr(0, device.find('\n'));
            ok = ::mount(loop_device_.c_str(), mount_point_.c_str(), "ext4", 0,
                         options.empty() ? nullptr : options.c_str()) == 0;
            if (!ok) why_ = std::string("mounting ext4 failed: ") + std::strerror(errno);
        }
    } else if (name == "ntfs_3g") {
        ok = run_tool({"mkntfs", "-F", "-Q", "-q", image}, why_) &&
             run_tool({"ntfs-3g", "-o", with_options("allow_other", options), image, mount_point_}, why_);
    } else if (name == "exfat_fuse") {
        std::string device;
        ok = run_tool({"mkfs.exfat", image}, why_) && run_tool({"losetup", "-f", "--show", image}, why_, &device);
        if (ok) {
            loop_device_ = device.substr(0, device.find('\n'));
            ok = run_tool({"mount.exfat-fuse", "-o", with_options("allow_other", options), loop_device_, mount_point_}, why_);
        }
    } else if (name == "fusefat") {
        ok = run_tool({"mkfs.vfat", image}, why_) &&
             run_tool({"fusefat", "-o", with_options("rw+,allow_other", options), image, mount_point_}, why_);
    } else if (name == "bindfs") {
        ok = run_tool({"bindfs", "-o", with_options("allow_other", options), lower, mount_point_}, why_);
    } else if (name == "mergerfs") {
        ok = run_tool({"mergerfs", "-o", with_options("allow_other", options), lower, mount_point_}, why_);
    } else if (name == "unionfs_fuse") {
        ok = run_tool({"unionfs-fuse", "-o", with_options("cow,allow_other", options), lower + "=RW", mount_point_}, why_);
    } else if (name == "fuse_overlayfs") {
        ok = run_tool({"fuse-overlayfs", "-o",
                       with_options("lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work + ",allow_other", options),
                       mount_point_},
                      why_);
    } else if (name == "encfs") {
        // A new volume over lower; the password comes from a command, never a terminal.
        ok = run_tool({"encfs", "--standard", "--extpass=echo orthoshim-test", lower, mount_point_, "--", "-o",
                       with_options("allow_other", options)},
                      why_);
    } else {
        why_ = "unknown file system " + name;
    }
    if (!ok) {
        unmount();
        return false;
    }
    mounted_ = true;
    // Where the file system keeps modes, anyone may write its root, as a shared Documents may be.
    chmod(mount_point_.c_str(), 0777);
    return true;
}

void scratch_mount::unmount() {
    // A driver that failed part way may still have mounted: try whatever the flag says.
    if (!root_.empty() && ::umount(mount_point_.c_str()) != 0 && mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = false;
    if (!loop_device_.empty()) {
        std::string ignored;
        run_tool({"losetup", "-d", loop_device_}, ignored);
        loop_device_.clear();
    }
    // Never remove through a mount that is still there.
    struct stat above {};
    struct stat point {};
    if (!root_.empty() && stat(root_.c_str(), &above) == 0 &&
        (stat(mount_point_.c_str(), &point) != 0 || point.st_dev == above.st_dev)) {
        remove_tree(root_);
    }
    root_.clear();
}

scratch_mount::~scratch_mount() { unmount(); }

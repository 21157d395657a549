#include "file_systems.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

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

std::string tool_path(const std::string& program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (access((dir + program).c_str(), X_OK) == 0) return dir + program;
    }
    return "";
}

// Runs a tool by name, with extra environment entries; on failure sets why to what it said.
bool run_tool(const std::vector<std::string>& argv, std::string& why, std::string* out = nullptr,
              const std::vector<std::string>& extra_environment = {}) {
    std::vector<std::string> command = argv;
    command[0] = tool_path(argv[0]);
    std::vector<std::string> environment = tool_environment;
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    const program_result result = run_program(command, environment);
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

// The homes beyond the local disk: a home over SFTP, encrypted folders, a cloud folder's mount
// (rclone over a local folder, with and without its write cache). Each is a FUSE daemon over a
// directory of root; sshfs talks to an sshd of its own on 127.0.0.1, with keys made in root, so
// nothing of the machine's own ssh set-up is used or changed.
bool beyond_disk(const std::string& name) {
    return name == "sshfs" || name == "gocryptfs" || name == "cryfs" || name == "securefs" ||
           name == "securefs_casefold" || name == "rclone_cache_off" || name == "rclone_cache_writes";
}

std::vector<std::string> beyond_disk_programs(const std::string& name) {
    if (name == "sshfs") return {"sshfs", "sshd", "ssh-keygen"};
    if (name == "gocryptfs") return {"gocryptfs"};
    if (name == "cryfs") return {"cryfs"};
    if (name == "securefs" || name == "securefs_casefold") return {"securefs"};
    return {"rclone"};
}

constexpr char vault_password[] = "orthoshim";

// A port on 127.0.0.1 that nothing listens on now; 0 when none can be had.
int free_local_port() {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(sock);
    return port;
}

bool accepts_on(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return ok;
}

// Starts an sshd of root's own on 127.0.0.1, serving SFTP in-process; its pid in server.
bool start_sshd(const std::string& root, pid_t& server, int& port, std::string& why) {
    for (const char* key : {"host_key", "client_key"}) {
        if (!run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", root + "/" + key}, why)) return false;
    }
    write_file(root + "/authorized_keys", read_file(root + "/client_key.pub"));
    // sshd's privilege separation needs the directory its package makes at boot.
    mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_local_port();
        write_file(root + "/sshd_config",
                   "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + root +
                       "/host_key\nAuthorizedKeysFile " + root +
                       "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                       "Subsystem sftp internal-sftp\n");
        server = spawn_program({tool_path("sshd"), "-D", "-e", "-f", root + "/sshd_config"}, tool_environment, root,
                               "/dev/null", root + "/sshd.log");
        if (server < 0) break;
        for (int wait = 0; wait < 200; ++wait) {
            if (accepts_on(port)) return true;
            int status = 0;
            if (waitpid(server, &status, WNOHANG) == server) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        server = -1;
    }
    why = "sshd did not start: " + read_file(root + "/sshd.log");
    return false;
}

// True once dir is a mount point: a daemon that forks before its mount is ready has mounted.
bool wait_for_mount(const std::string& dir, const std::string& parent) {
    for (int wait = 0; wait < 400; ++wait) {
        struct stat above {};
        struct stat point {};
        if (stat(parent.c_str(), &above) == 0 && stat(dir.c_str(), &point) == 0 && point.st_dev != above.st_dev) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Mounts the kind name at mount_point over the directory backing, files of its own in root.
// again: the command that mounts it once more, where a remount makes sense (sshfs).
bool mount_beyond_disk(const std::string& name, const std::string& root, const std::string& backing,
                       const std::string& mount_point, const std::string& options, pid_t& server, std::string& why,
                       std::vector<std::string>& again) {
    bool ok = false;
    if (name == "sshfs") {
        int port = 0;
        ok = start_sshd(root, server, port, why);
        again = {"sshfs",
                 "-F",
                 "/dev/null",
                 "-o",
                 with_options("IdentityFile=" + root +
                                  "/client_key,StrictHostKeyChecking=no,BatchMode=yes,"
                                  "UserKnownHostsFile=/dev/null,port=" +
                                  std::to_string(port) + ",allow_other",
                              options),
                 "root@127.0.0.1:" + backing,
                 mount_point};
        ok = ok && run_tool(again, why);
    } else if (name == "gocryptfs") {
        const std::string password = std::string("echo ") + vault_password;
        ok = run_tool({"gocryptfs", "-init", "-q", "-scryptn", "10", "-extpass", password, backing}, why) &&
             run_tool({"gocryptfs", "-q", "-extpass", password, "-o", with_options("allow_other", options), backing,
                       mount_point},
                      why);
    } else if (name == "cryfs") {
        // The password on standard input; cryfs keeps state of its own under HOME: root's.
        write_file(root + "/password", std::string(vault_password) + "\n");
        ok = run_tool({"sh", "-c", "exec cryfs \"$0\" \"$1\" -o \"$2\" <\"$3\"", backing, mount_point,
                       with_options("allow_other", options), root + "/password"},
                      why, nullptr, {"CRYFS_FRONTEND=noninteractive", "CRYFS_NO_UPDATE_CHECK=true", "HOME=" + root});
    } else if (name == "securefs" || name == "securefs_casefold") {
        std::vector<std::string> mount = {"securefs", "mount", "-b", "--pass", vault_password};
        if (name == "securefs_casefold") mount.insert(mount.end(), {"--normalization", "casefold"});
        mount.insert(mount.end(), {"-o", with_options("allow_other", options), backing, mount_point});
        ok = run_tool({"securefs", "create", "--pass", vault_password, "--rounds", "1", "--pbkdf",
                       "pkcs5-pbkdf2-hmac-sha256", backing},
                      why) &&
             run_tool(mount, why);
    } else {
        write_file(root + "/rclone.conf", "");
        std::vector<std::string> mount = {"rclone",
                                          "mount",
                                          "--daemon",
                                          "--config",
                                          root + "/rclone.conf",
                                          "--cache-dir",
                                          root + "/cache",
                                          "--vfs-cache-mode",
                                          name == "rclone_cache_off" ? "off" : "writes",
                                          "--allow-other"};
        if (!options.empty()) mount.insert(mount.end(), {"-o", options});
        mount.insert(mount.end(), {backing, mount_point});
        ok = run_tool(mount, why, nullptr, {"HOME=" + root});
    }
    if (ok && !wait_for_mount(mount_point, root)) {
        why = name + " did not mount";
        ok = false;
    }
    return ok;
}

// The processes with path among their arguments: the driver serving a mount there.
std::vector<pid_t> processes_naming(const std::string& path) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string arguments = read_file(std::string("/proc/") + entry->d_name + "/cmdline");
        for (std::size_t start = 0; start < arguments.size();) {
            const std::size_t end = std::min(arguments.find('\0', start), arguments.size());
            if (arguments.compare(start, end - start, path) == 0) {
                found.push_back(pid);
                break;
            }
            start = end + 1;
        }
    }
    closedir(proc);
    return found;
}

// True while a thread of pid runs. A driver whose main thread has returned may still write from
// another one, and an ended process may stay a zombie of a parent that does not reap it.
bool running(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool any = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string stat = read_file(tasks + "/" + entry->d_name + "/stat");
        const std::size_t paren = stat.rfind(')');
        // The state follows the name in parentheses: Z and X are ended threads.
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X') {
            any = true;
        }
    }
    closedir(dir);
    return any;
}

// Waits for pid to end, up to 30 s; then kills it, so that nothing writes into the tree removed next.
void wait_for_end(pid_t pid) {
    for (int wait = 0; wait < 1200 && running(pid); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!running(pid)) return;
    kill(pid, SIGKILL);
    for (int wait = 0; wait < 200 && running(pid); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace

const std::vector<file_system_kind>& file_system_kinds() {
    static const std::vector<file_system_kind> kinds = {
        {"ext4", "mkfs.ext4", true, true, true},
        {"sshfs", "sshfs", false, false, true},
        {"gocryptfs", "gocryptfs", false, true, true},
        {"cryfs", "cryfs", false, false, false},
        {"securefs", "securefs", false, false, true},
        {"securefs_casefold", "securefs", false, false, true},
        {"rclone_cache_off", "rclone", false, false, false},
        {"rclone_cache_writes", "rclone", false, false, false},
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

const file_system_kind& kind_named(const std::string& name) {
    for (const file_system_kind& kind : file_system_kinds()) {
        if (name == kind.name) return kind;
    }
    throw std::runtime_error("no file system kind " + name);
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
    const std::vector<std::string> needed = beyond_disk(name)   ? beyond_disk_programs(name)
                                            : name == "ext4"    ? std::vector<std::string>{"mkfs.ext4"}
                                            : name == "ntfs_3g" ? std::vector<std::string>{"ntfs-3g", "mkntfs"}
                                            : name == "exfat_fuse"
                                                ? std::vector<std::string>{"mount.exfat-fuse", "mkfs.exfat", "losetup"}
                                            : name == "fusefat" ? std::vector<std::string>{"fusefat", "mkfs.vfat"}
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
    if (beyond_disk(name)) {
        ok = mount_beyond_disk(name, root_, lower, mount_point_, options, server_, why_, again_);
    } else if (name == "ext4") {
        std::string device;
        ok = run_tool({"mkfs.ext4", "-q", "-F", image}, why_) &&
             run_tool({"losetup", "-f", "--show", image}, why_, &device);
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
            ok = run_tool({"mount.exfat-fuse", "-o", with_options("allow_other", options), loop_device_, mount_point_},
                          why_);
        }
    } else if (name == "fusefat") {
        ok = run_tool({"mkfs.vfat", image}, why_) &&
             run_tool({"fusefat", "-o", with_options("rw+,allow_other", options), image, mount_point_}, why_);
    } else if (name == "bindfs") {
        ok = run_tool({"bindfs", "-o", with_options("allow_other", options), lower, mount_point_}, why_);
    } else if (name == "mergerfs") {
        ok = run_tool({"mergerfs", "-o", with_options("allow_other", options), lower, mount_point_}, why_);
    } else if (name == "unionfs_fuse") {
        ok = run_tool({"unionfs-fuse", "-o", with_options("cow,allow_other", options), lower + "=RW", mount_point_},
                      why_);
    } else if (name == "fuse_overlayfs") {
        ok = run_tool(
            {"fuse-overlayfs", "-o",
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
    // A FUSE driver may go on writing to its backing directory after the unmount (cryfs writes
    // the blocks it cached): the tree is removed only once it is gone.
    const std::vector<pid_t> drivers = root_.empty() ? std::vector<pid_t>{} : processes_naming(mount_point_);
    // A driver that failed part way may still have mounted: try whatever the flag says.
    if (!root_.empty() && ::umount(mount_point_.c_str()) != 0 && mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    for (const pid_t driver : drivers) wait_for_end(driver);
    mounted_ = false;
    if (server_ > 0) {
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
        server_ = -1;
    }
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

bool scratch_mount::remount() {
    if (again_.empty()) {
        why_ = "this kind cannot be mounted again";
        return false;
    }
    if (::umount(mount_point_.c_str()) != 0) umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = run_tool(again_, why_) && wait_for_mount(mount_point_, root_);
    return mounted_;
}

scratch_mount::~scratch_mount() { unmount(); }

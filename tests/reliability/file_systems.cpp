#include "file_systems.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

#include "../common/run_program.h"

namespace {

// The PATH lists the same directories that installed() and tool_path() search, so a tool that
// starts another by name, as the sh command for cryfs does, finds what the check found. LC_ALL=C
// keeps the tools' messages in one language.
const std::vector<std::string> tool_environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
// 64 << 20 is 67,108,864 bytes, or 64 MiB. The shift is done in off_t, the type ftruncate takes.
constexpr off_t image_size = off_t{64} << 20;

// Looks in fixed directories instead of the caller's PATH, so the answer does not depend on the
// environment the tests were started from.
bool installed(const std::string& program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (access((dir + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Searches in the same order as installed(). A program that is not found gives an empty path, so
// scratch_mount::mount() checks the kind's list of needed programs before it runs them.
std::string tool_path(const std::string& program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (access((dir + program).c_str(), X_OK) == 0) return dir + program;
    }
    return "";
}

// Set by run_tool when the tool was ended by a signal; scratch_mount::mount clears and reads it.
bool a_tool_was_killed = false;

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
    if (result.signal != 0) a_tool_was_killed = true;
    why = argv[0] +
          (result.signal != 0 ? " ended by signal " + std::to_string(result.signal)
                              : " failed (" + std::to_string(result.exit_status) + ")") +
          ": " + result.err;
    return false;
}

// Setting the length by ftruncate writes no data: the file reads as zeros until a mkfs tool
// formats it, and on a file system with sparse files it takes up little room. O_TRUNC empties a
// file already there.
bool make_image(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, image_size) == 0;
    close(fd);
    return ok;
}

// Joins mount options without a stray comma: "allow_other" and "umask=000" give
// "allow_other,umask=000", and if either side is empty the other is returned alone.
std::string with_options(const std::string& fixed, const std::string& extra) {
    if (extra.empty()) return fixed;
    return fixed.empty() ? extra : fixed + "," + extra;
}

// The homes beyond the local disk: encrypted folders, a cloud folder's mount (rclone over a local
// folder, with and without its write cache). Each is a FUSE daemon over a directory of root.
bool beyond_disk(const std::string& name) {
    return name == "gocryptfs" || name == "cryfs" || name == "securefs" || name == "securefs_casefold" ||
           name == "rclone_cache_off" || name == "rclone_cache_writes";
}

// Network homes: a server of root's own on 127.0.0.1 serving root's lower directory, its
// configuration, keys, passwords and state all in root, so nothing of the machine's own set-up is
// used or changed; and the FUSE client that mounts it.
bool network_home(const std::string& name) { return name == "sshfs" || name == "smb" || name.rfind("webdav_", 0) == 0; }

std::vector<std::string> needed_programs(const std::string& name) {
    if (name == "sshfs") return {"sshfs", "sshd", "ssh-keygen"};
    if (name == "smb") return {"smbd", "smbpasswd", "smbnetfs"};
    if (name == "webdav_davfs2") return {"rclone", "mount.davfs"};
    if (name.rfind("webdav_", 0) == 0) return {"rclone"};
    if (name == "gocryptfs") return {"gocryptfs"};
    if (name == "cryfs") return {"cryfs"};
    if (name == "securefs" || name == "securefs_casefold") return {"securefs"};
    return {"rclone"};
}

// Used both to create a volume and to mount it, so the two steps have to take it from here.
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
    // The port is still zero from the initialisation, which asks the kernel to pick a free one;
    // getsockname then tells which. Closing the socket gives the port up again, so another process
    // may take it before sshd binds it, and start_sshd() therefore makes several attempts.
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
    // A completed connection shows that something is listening on the port. Nothing is sent; the
    // socket is closed at once.
    const bool ok = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return ok;
}

// Starts a server on a free port of 127.0.0.1, its log in root/log: configure(port) writes its
// settings for the port and gives its command. True once it accepts, its pid in server; a server
// that leads a process group of its own (group) is killed whole when it does not start.
bool serve_on_free_port(const std::string& root, const std::string& log, bool group,
                        const std::function<std::vector<std::string>(int)>& configure, pid_t& server, int& port,
                        std::string& why) {
    std::vector<std::string> environment = tool_environment;
    environment.push_back("HOME=" + root);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_local_port();
        server = spawn_program(configure(port), environment, root, "/dev/null", root + "/" + log);
        if (server < 0) break;
        for (int wait = 0; wait < 200; ++wait) {
            if (accepts_on(port)) return true;
            int status = 0;
            if (waitpid(server, &status, WNOHANG) == server) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        kill(group ? -server : server, SIGKILL);
        waitpid(server, nullptr, 0);
        server = -1;
    }
    why = log + ": the server did not start: " + read_file(root + "/" + log);
    return false;
}

// An sshd of root's own, serving SFTP in-process, with keys made in root.
bool start_sshd(const std::string& root, pid_t& server, int& port, std::string& why) {
    for (const char* key : {"host_key", "client_key"}) {
        if (!run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", root + "/" + key}, why)) return false;
    }
    write_file(root + "/authorized_keys", read_file(root + "/client_key.pub"));
    // sshd's privilege separation needs the directory its package makes at boot.
    mkdir("/run/sshd", 0755);
    return serve_on_free_port(
        root, "sshd.log", false,
        [&](int at) {
            write_file(root + "/sshd_config",
                       "ListenAddress 127.0.0.1\nPort " + std::to_string(at) + "\nHostKey " + root +
                           "/host_key\nAuthorizedKeysFile " + root +
                           "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                           "Subsystem sftp internal-sftp\n");
            return std::vector<std::string>{tool_path("sshd"), "-D", "-e", "-f", root + "/sshd_config"};
        },
        server, port, why);
}

constexpr char share_password[] = "orthoshim";

// A Samba smbd of root's own, serving root/lower as the share "share" to root with
// share_password, every file of its state in root/smbd. smbd -F leads a process group of its own,
// with its helper processes. It runs as root: the share's files are root's.
bool start_smbd(const std::string& root, pid_t& server, int& port, std::string& why) {
    const std::string state = root + "/smbd";
    for (const char* dir : {"", "/lock", "/state", "/cache", "/private", "/pid", "/ncalrpc", "/bind-dns"}) {
        mkdir((state + dir).c_str(), 0700);
    }
    const std::string config = root + "/smb.conf";
    const auto configure = [&](int at) {
        write_file(config, "[global]\nserver role = standalone server\nsmb ports = " + std::to_string(at) +
                               "\ninterfaces = 127.0.0.1\nbind interfaces only = yes\ndisable netbios = yes\n"
                               "lock directory = " +
                               state + "/lock\nstate directory = " + state + "/state\ncache directory = " + state +
                               "/cache\nprivate dir = " + state + "/private\npid directory = " + state +
                               "/pid\nncalrpc dir = " + state + "/ncalrpc\nbinddns dir = " + state +
                               "/bind-dns\npassdb backend = tdbsam:" + state +
                               "/private/passdb.tdb\nlog file = " + state +
                               "/log\nload printers = no\nprintcap name = /dev/null\ndisable spoolss = yes\n"
                               "usershare path =\n[share]\npath = " +
                               root + "/lower\nread only = no\n");
        return std::vector<std::string>{tool_path("smbd"), "-F", "--debug-stdout", "-s", config};
    };
    configure(445);  // for the password alone: a port smbd accepts, never served
    return run_tool({"sh", "-c", "printf '%s\\n%s\\n' \"$0\" \"$0\" | exec smbpasswd -c \"$1\" -s -a root",
                     share_password, config},
                    why) &&
           serve_on_free_port(root, "smbd.log", true, configure, server, port, why);
}

// rclone's WebDAV server over root/lower.
bool start_webdav(const std::string& root, pid_t& server, int& port, std::string& why) {
    write_file(root + "/rclone-server.conf", "");
    return serve_on_free_port(
        root, "webdav.log", false,
        [&](int at) {
            return std::vector<std::string>{tool_path("rclone"),
                                            "serve",
                                            "webdav",
                                            "--config",
                                            root + "/rclone-server.conf",
                                            "--addr",
                                            "127.0.0.1:" + std::to_string(at),
                                            root + "/lower"};
        },
        server, port, why);
}

// Waits up to limit for pid to end (reaping it when it is this process's child), then kills it.
void end_process(pid_t pid, bool child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool gone = child ? waitpid(pid, nullptr, WNOHANG) == pid : kill(pid, 0) != 0 && errno == ESRCH;
        if (gone) return;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    if (child) waitpid(pid, nullptr, 0);
}

// True once dir is a mount point: a daemon that forks before its mount is ready has mounted.
// False at once when client, a child of this process that mounts it, ends first.
bool wait_for_mount(const std::string& dir, const std::string& parent, pid_t client = -1) {
    for (int wait = 0; wait < 400; ++wait) {
        struct stat above {};
        struct stat point {};
        if (stat(parent.c_str(), &above) == 0 && stat(dir.c_str(), &point) == 0 && point.st_dev != above.st_dev) {
            return true;
        }
        if (client > 0 && waitpid(client, nullptr, WNOHANG) == client) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Held by one of the tests' processes at a time, machine-wide, for as long as the object lives.
class one_at_a_time {
public:
    explicit one_at_a_time(const char* what) {
        const char* base = std::getenv("TMPDIR");
        const std::string path =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/orthoshim-test-" + what + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    one_at_a_time(const one_at_a_time&) = delete;
    one_at_a_time& operator=(const one_at_a_time&) = delete;
    ~one_at_a_time() {
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_ = -1;
};

// Mounts the kind name at mount_point over the directory backing, files of its own in root.
bool mount_beyond_disk(const std::string& name, const std::string& root, const std::string& backing,
                       const std::string& mount_point, const std::string& options, std::string& why) {
    bool ok = false;
    if (name == "gocryptfs") {
        const std::string password = std::string("echo ") + vault_password;
        ok = run_tool({"gocryptfs", "-init", "-q", "-scryptn", "10", "-extpass", password, backing}, why) &&
             run_tool({"gocryptfs", "-q", "-extpass", password, "-o", with_options("allow_other", options), backing,
                       mount_point},
                      why);
    } else if (name == "cryfs") {
        // The password on standard input; cryfs keeps state of its own under HOME: root's.
        write_file(root + "/password", std::string(vault_password) + "\n");
        // Its key is derived with scrypt in about 4 GB of memory, which it never asks for less of:
        // a few mounts at once, as tests in parallel make them, exhaust the machine, and the kernel's
        // OOM killer ends them (SIGKILL: the mount failed, the test skipped) or another test's
        // process. One mount at a time.
        const one_at_a_time mounting("cryfs-mount");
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
        {"smb", "smbnetfs", false, false, false},
        {"webdav_davfs2", "mount.davfs", false, false, false},
        {"webdav_rclone_cache_off", "rclone", false, false, false},
        {"webdav_rclone_cache_writes", "rclone", false, false, false},
    };
    return kinds;
}

// The reference points into the static list and outlives the call. An unknown name throws, so a
// misspelt test case fails instead of being skipped.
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
    const std::vector<std::string> needed = beyond_disk(name) || network_home(name) ? needed_programs(name)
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

    a_tool_was_killed = false;
    root_ = make_temp_directory();
    if (root_.empty()) {
        why_ = "no temporary directory";
        return false;
    }
    kind_ = name;
    options_ = options;
    mount_point_ = root_ + "/mount";
    dir_ = mount_point_;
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
    if (network_home(name)) {
        this_.point = mount_point_;
        ok = start_server() && mount_client(this_);
        dir_ = this_.dir;
    } else if (beyond_disk(name)) {
        ok = mount_beyond_disk(name, root_, lower, mount_point_, options, why_);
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
        tool_killed_ = a_tool_was_killed;
        unmount();
        return false;
    }
    mounted_ = true;
    // Where the file system keeps modes, anyone may write its root, as a shared Documents may be.
    chmod(dir_.c_str(), 0777);
    return true;
}

bool scratch_mount::start_server() {
    if (kind_ == "sshfs") return start_sshd(root_, server_, port_, why_);
    if (kind_ == "smb") {
        server_group_ = true;
        return start_smbd(root_, server_, port_, why_);
    }
    return start_webdav(root_, server_, port_, why_);
}

void scratch_mount::stop_server() {
    if (server_ <= 0) return;
    kill(server_group_ ? -server_ : server_, SIGTERM);
    end_process(server_, true, std::chrono::seconds(5));
    // What of the group outlived its leader.
    if (server_group_) kill(-server_, SIGKILL);
    server_ = -1;
}

// Each client as a user mounts it, with what it needs in root; its process is tracked where it
// can be (run in the foreground, or by the pid file it leaves), so that unmounting waits for it.
bool scratch_mount::mount_client(client& at) {
    const std::string tag = &at == &this_ ? "this" : "other";
    const std::string port = std::to_string(port_);
    std::vector<std::string> environment = tool_environment;
    environment.push_back("HOME=" + root_);
    at.dir = at.point;
    at.pid = -1;
    at.child = false;
    bool ok = false;
    if (kind_ == "sshfs") {
        ok = run_tool({"sshfs", "-F", "/dev/null", "-o",
                       with_options("IdentityFile=" + root_ +
                                        "/client_key,StrictHostKeyChecking=no,BatchMode=yes,"
                                        "UserKnownHostsFile=/dev/null,port=" +
                                        port + ",allow_other",
                                    options_),
                       "root@127.0.0.1:" + backing(), at.point},
                      why_);
    } else if (kind_ == "smb") {
        // smbnetfs shows every host as a directory; one on a port is "address:port". The password
        // file must be the user's alone, or smbnetfs ignores it; libsmbclient reads its own
        // settings from the same HOME, never the machine's smb.conf.
        const std::string home = root_ + "/smbnetfs";
        mkdir(home.c_str(), 0700);
        mkdir((home + "/.smb").c_str(), 0700);
        const std::string config = home + "/.smb/smbnetfs.conf";
        write_file(config, std::string("smb_query_browsers \"false\"\nuse_libsecret \"false\"\nauth \"root\" \"") +
                               share_password + "\"\n");
        chmod(config.c_str(), 0600);
        write_file(home + "/.smb/smb.conf", "[global]\nclient min protocol = SMB2\n");
        environment.back() = "HOME=" + home;
        at.pid = spawn_program(
            {tool_path("smbnetfs"), at.point, "-f", "-o", with_options("config=" + config + ",allow_other", options_)},
            environment, root_, "/dev/null", root_ + "/smbnetfs-" + tag + ".log");
        at.child = true;
        at.dir = at.point + "/127.0.0.1:" + port + "/share";
        ok = at.pid > 0;
    } else if (kind_ == "webdav_davfs2") {
        // davfs2's buffer to the kernel is 16 KiB unless set: this kernel reads directories in
        // 32 KiB at a time, and davfs2 answers EINVAL to every larger request (no listing works).
        const std::string cache = root_ + "/davfs2-cache";
        mkdir(cache.c_str(), 0777);
        // davfs2 writes it as its own user, who must pass through root to reach it.
        chmod(cache.c_str(), 0777);
        chmod(root_.c_str(), 0711);
        write_file(root_ + "/davfs2.conf", "cache_dir " + cache + "\nask_auth 0\nbuf_size 64\n");
        ok = run_tool({"mount.davfs", "-o", with_options("conf=" + root_ + "/davfs2.conf", options_),
                       "http://127.0.0.1:" + port + "/", at.point},
                      why_);
        // Its pid file is named after the mount point: its path without the first '/', '/' as '-'.
        std::string pid_file = at.point.substr(1);
        for (char& c : pid_file) c = c == '/' ? '-' : c;
        const std::string pid = read_file("/var/run/mount.davfs/" + pid_file + ".pid");
        if (ok && !pid.empty()) {
            at.pid = std::atoi(pid.c_str());
            at.pid_file = "/var/run/mount.davfs/" + pid_file + ".pid";
        }
    } else {
        write_file(root_ + "/rclone-client.conf",
                   "[server]\ntype = webdav\nurl = http://127.0.0.1:" + port + "/\nvendor = other\n");
        std::vector<std::string> mount = {tool_path("rclone"), "mount",
                                          "--config",          root_ + "/rclone-client.conf",
                                          "--cache-dir",       root_ + "/cache-" + tag,
                                          "--vfs-cache-mode",  kind_ == "webdav_rclone_cache_off" ? "off" : "writes",
                                          "--allow-other"};
        if (!options_.empty()) mount.insert(mount.end(), {"-o", options_});
        mount.insert(mount.end(), {"server:", at.point});
        at.pid = spawn_program(mount, environment, root_, "/dev/null", root_ + "/rclone-" + tag + ".log");
        at.child = true;
        ok = at.pid > 0;
    }
    if (ok && !wait_for_mount(at.point, root_, at.child ? at.pid : -1)) {
        why_ = kind_ +
               " did not mount: " + read_file(root_ + "/" + (kind_ == "smb" ? "smbnetfs-" : "rclone-") + tag + ".log");
        ok = false;
    }
    at.mounted = ok;
    // smbnetfs connects at the first look into the host's directory.
    for (int wait = 0; ok && wait < 400; ++wait) {
        struct stat status {};
        if (stat(at.dir.c_str(), &status) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (ok) why_ = kind_ + ": " + at.dir + " never appeared";
    return false;
}

void scratch_mount::unmount_client(client& at) {
    if (at.point.empty()) return;
    bool detached = false;
    if (::umount(at.point.c_str()) != 0 && (at.mounted || at.pid > 0)) {
        detached = umount2(at.point.c_str(), MNT_DETACH) == 0;
    }
    at.mounted = false;
    // A client writes back what it holds once unmounted (davfs2 its cache), then ends. One still
    // in use (a descriptor of this process keeps a detached mount alive) is told to end now.
    if (at.pid > 0) {
        if (detached) kill(at.pid, SIGTERM);
        end_process(at.pid, at.child, std::chrono::seconds(detached ? 2 : 10));
    }
    // What a killed davfs2 could not remove.
    if (!at.pid_file.empty()) unlink(at.pid_file.c_str());
    at.pid = -1;
    at.pid_file.clear();
}

bool scratch_mount::mount_other_machine() {
    if (!network_home(kind_) || root_.empty()) {
        why_ = "only a network home can be mounted by another machine";
        return false;
    }
    other_.point = root_ + "/other";
    if (mkdir(other_.point.c_str(), 0777) != 0 && errno != EEXIST) {
        why_ = "cannot make " + other_.point;
        return false;
    }
    return mount_client(other_);
}

void scratch_mount::unmount() {
    // A FUSE driver may go on writing to its backing directory after the unmount (cryfs writes
    // the blocks it cached): the tree is removed only once it is gone.
    const std::vector<pid_t> drivers = root_.empty() ? std::vector<pid_t>{} : processes_naming(mount_point_);
    unmount_client(other_);
    unmount_client(this_);
    // A driver that failed part way may still have mounted: try whatever the flag says.
    if (!root_.empty() && ::umount(mount_point_.c_str()) != 0 && mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    for (const pid_t driver : drivers) wait_for_end(driver);
    mounted_ = false;
    stop_server();
    if (!loop_device_.empty()) {
        std::string ignored;
        run_tool({"losetup", "-d", loop_device_}, ignored);
        loop_device_.clear();
    }
    // Never remove through a mount that is still there.
    struct stat above {};
    struct stat point {};
    const auto mounted_at = [&](const std::string& path) {
        return !path.empty() && stat(path.c_str(), &point) == 0 && point.st_dev != above.st_dev;
    };
    if (!root_.empty() && stat(root_.c_str(), &above) == 0 && !mounted_at(mount_point_) && !mounted_at(other_.point)) {
        remove_tree(root_);
    }
    root_.clear();
}

bool scratch_mount::remount() {
    if (!network_home(kind_)) {
        why_ = "this kind cannot be mounted again";
        return false;
    }
    unmount_client(this_);
    mounted_ = mount_client(this_);
    return mounted_;
}

// Also cleans up after a mount() that returned early, between making root_ and starting a tool.
scratch_mount::~scratch_mount() { unmount(); }

#include "platform/posix/profile/carry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <tuple>

#include "platform/posix/profile/run.h"
#include "platform/posix/profile/system_calls.h"

namespace {

// The lease whose breaker must wait for the call under way to give it up: that call's basis.
volatile sig_atomic_t basis_lease = -1;

// The kernel's notice that someone opens a file leased from birth: the lease goes, so the opener
// goes on at once and the next call reads the file.
void on_break(int, siginfo_t* info, void*) {
    const int saved = errno;
    if (info->si_fd >= 0 && info->si_fd != basis_lease) std::ignore = fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

// The signal of the notices, its handler set once a process; 0 where the process has a use of its
// own for it (a handler, or the signal blocked): then nothing is leased from birth.
int break_signal() {
    static int ready = -1;
    if (ready >= 0) return ready;
    ready = 0;
    const int signal = SIGRTMIN + 4;
    struct sigaction before {};
    sigset_t blocked;
    if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler != SIG_DFL ||
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, signal) == 1) {
        return ready;
    }
    struct sigaction action {};
    action.sa_sigaction = on_break;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) == 0) ready = signal;
    return ready;
}

}  // namespace

birth lease_from_birth(run_state& r, unique_fd& fd) {
    if (!r.fs.lease_sees_every_writer) return birth::kept;
    const int signal = break_signal();
    if (signal == 0) return birth::kept;
    unique_fd read_only(open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!read_only || fcntl(read_only.get(), F_SETSIG, signal) != 0) return birth::kept;
    // No lease can be had while the process itself has the file open for writing.
    fd = std::move(read_only);
    return set_lease(fd.get(), F_RDLCK) == 0 ? birth::leased : birth::traded;
}

bool unbroken_from_birth(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

void carry(run_state& r, unique_fd file, const struct stat& status) {
    r.carry.file = std::move(file);
    r.carry.status = status;
}

void drop_carried(run_state& r) { r.carry.file.reset(); }

void lease_is_basis(int fd) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    basis_lease = fd;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

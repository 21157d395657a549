#include "platform/posix/profile/carry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "platform/posix/profile/run.h"
#include "platform/posix/profile/system_calls.h"

namespace {

// The kernel's notice that someone opens a file leased from birth: the lease goes, so the opener
// goes on at once and the next call reads the file.
void on_break(int, siginfo_t* info, void*) {
    const int saved = errno;
    if (info->si_fd >= 0) std::ignore = fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

// The signal of the notices, its handler set at the run's first ask; 0 where the process has a use
// of its own for it (a handler, or the signal blocked): then nothing is leased from birth.
int break_signal(run_state& r) {
    if (r.carry.signal >= 0) return r.carry.signal;
    r.carry.signal = 0;
    const int signal = SIGRTMIN + 4;
    struct sigaction before {};
    sigset_t blocked;
    if (sigaction(signal, nullptr, &before) != 0 || (before.sa_handler != SIG_DFL && before.sa_sigaction != on_break) ||
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, signal) == 1) {
        return 0;
    }
    struct sigaction action {};
    action.sa_sigaction = on_break;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) == 0) r.carry.signal = signal;
    return r.carry.signal;
}

}  // namespace

bool lease_from_birth(run_state& r, unique_fd& fd) {
    if (!r.fs.lease_sees_every_writer) return false;
    const int signal = break_signal(r);
    if (signal == 0) return false;
    unique_fd read_only(open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!read_only || fcntl(read_only.get(), F_SETSIG, signal) != 0) return false;
    // No lease can be had while the process itself has the file open for writing.
    fd = std::move(read_only);
    return set_lease(fd.get(), F_RDLCK) == 0;
}

bool lease_as_basis(int fd) { return fcntl(fd, F_SETSIG, 0) == 0; }

void carry(run_state& r, unique_fd file, const struct stat& status) {
    r.carry.file = std::move(file);
    r.carry.status = status;
}

void drop_carried(run_state& r) { r.carry.file.reset(); }

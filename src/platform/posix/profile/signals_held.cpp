#include "platform/posix/profile/signals_held.h"

#include <array>
#include <atomic>
#include <tuple>

#include "platform/posix/profile/run.h"

namespace {

constexpr std::array<int, 4> termination = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler reads: a handler is given nothing but its signal, so these are the process's,
// as its signal actions are. Atomic, since the handler may run on any thread.
std::atomic<int> holding{0};
std::atomic<int> held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");

// The signal's default action, taken now: the process ends by it.
void act_on(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    std::ignore = sigaction(signal, &action, nullptr);
    // Blocked while its handler runs, so it is delivered, by its default action, as the handler returns.
    std::ignore = raise(signal);
}

void on_termination(int signal) {
    if (holding.load() != 0) {
        held_signal.store(signal);
        return;
    }
    act_on(signal);
}

// Gives each of the four with its default action the handler; false, with none given, where the
// process has a handler of its own for one of them.
bool handle_termination() {
    std::array<bool, termination.size()> ignored{};
    for (std::size_t i = 0; i < termination.size(); ++i) {
        struct sigaction before {};
        if (sigaction(termination[i], nullptr, &before) != 0) return false;
        if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != on_termination) {
            return false;
        }
        ignored[i] = before.sa_handler == SIG_IGN;
    }
    struct sigaction action {};
    action.sa_handler = on_termination;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : termination) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < termination.size(); ++i) {
        // An ignored one stays ignored: nothing would act on it.
        if (!ignored[i] && sigaction(termination[i], &action, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace

signals_held::signals_held(run_state& r) {
    if (r.signals_hold == 0) r.signals_hold = handle_termination() ? 1 : -1;
    if (r.signals_hold > 0) {
        handled_ = true;
        holding.store(1);
        return;
    }
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : termination) sigaddset(&held, signal);
    blocking_ = sigprocmask(SIG_BLOCK, &held, &before_) == 0;
}

signals_held::~signals_held() {
    if (!handled_) {
        if (blocking_) std::ignore = sigprocmask(SIG_SETMASK, &before_, nullptr);
        return;
    }
    holding.store(0);
    // One that comes from here on is acted on by the handler itself.
    const int signal = held_signal.exchange(0);
    if (signal != 0) act_on(signal);
}

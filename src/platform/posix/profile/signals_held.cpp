#include "platform/posix/profile/signals_held.h"

#include <atomic>
#include <initializer_list>
#include <tuple>

namespace {

constexpr std::initializer_list<int> termination = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler reads: a handler is given nothing but its signal, so these are the process's,
// as its signal actions are. Atomic, since the handler may run on any thread.
std::atomic<int> holding{0};
std::atomic<int> held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");
// How the holds are made: 0 not asked yet, 1 by the handler, -1 by blocking.
int way = 0;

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
    for (const int signal : termination) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) != 0) return false;
        if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != on_termination) {
            return false;
        }
    }
    struct sigaction action {};
    action.sa_handler = on_termination;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : termination) sigaddset(&action.sa_mask, signal);
    for (const int signal : termination) {
        struct sigaction before {};
        // An ignored one stays ignored: nothing would act on it.
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        if (sigaction(signal, &action, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace

signals_held::signals_held() {
    if (way == 0) way = handle_termination() ? 1 : -1;
    if (way > 0) {
        holding.store(1);
        return;
    }
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : termination) sigaddset(&held, signal);
    blocking_ = sigprocmask(SIG_BLOCK, &held, &before_) == 0;
}

signals_held::~signals_held() {
    if (way < 0) {
        if (blocking_) std::ignore = sigprocmask(SIG_SETMASK, &before_, nullptr);
        return;
    }
    holding.store(0);
    // One that comes from here on is acted on by the handler itself.
    const int signal = held_signal.exchange(0);
    if (signal != 0) act_on(signal);
}

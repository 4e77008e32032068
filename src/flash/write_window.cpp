#include "flash/write_window.h"

#include <array>
#include <csignal>
#include <cstdlib>

namespace {

// In the order they are acted on when several arrived.
constexpr std::array<int, 7> ENDING_SIGNALS{SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                            SIGUSR1, SIGUSR2, SIGALRM};
constexpr std::array<int, 3> STOPPING_SIGNALS{SIGTSTP, SIGTTIN, SIGTTOU};

bool window_open = false;
sigset_t mask_before_window;

sigset_t held_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : ENDING_SIGNALS) {
        sigaddset(&held, number);
    }
    for (const int number : STOPPING_SIGNALS) {
        sigaddset(&held, number);
    }
    return held;
}

// Whether delivering `signal` now would end the process: its action is the
// default one. An ignored signal (nohup's SIGHUP) is dropped on delivery.
bool would_end_process(int number) {
    struct sigaction action {};
    return sigaction(number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_DFL;
}

}  // namespace

void open_write_window() {
    if (window_open) {
        return;
    }
    const sigset_t held = held_signals();
    window_open = sigprocmask(SIG_BLOCK, &held, &mask_before_window) == 0;
}

int held_signal_pending() {
    if (!window_open) {
        return 0;
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int number : ENDING_SIGNALS) {
        // A signal the caller of the tool had blocked already did not
        // arrive in the window, and stays blocked.
        if (sigismember(&pending, number) == 1 && sigismember(&mask_before_window, number) == 0 &&
            would_end_process(number)) {
            return number;
        }
    }
    return 0;
}

int close_write_window() {
    const int number = held_signal_pending();
    // A signal to act on stays held until end_by_signal lets it through.
    if (window_open && number == 0) {
        sigprocmask(SIG_SETMASK, &mask_before_window, nullptr);
    }
    window_open = false;
    return number;
}

void end_by_signal(int number) {
    std::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    // The pending signal is delivered as soon as it is let through.
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(number);
    // Not reached for a signal whose default action ends the process, but
    // this function must not return whatever happened.
    // cppcheck-suppress unreachableCode
    std::_Exit(128 + number);
}

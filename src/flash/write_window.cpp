#include "flash/write_window.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// Reported first, in this order, when several arrived; any other signal
// that ends the process follows by number.
constexpr std::array<int, 7> FIRST_REPORTED{SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                            SIGUSR1, SIGUSR2, SIGALRM};

// Raised by the process's own faulting instruction: holding one would leave
// the instruction to fault again, so they keep their immediate effect.
constexpr std::array<int, 4> FAULT_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The signals whose default action neither ends nor stops the process.
constexpr std::array<int, 4> HARMLESS_BY_DEFAULT{SIGCHLD, SIGURG, SIGWINCH, SIGCONT};
// Those that stop it: let through when the window closes, they stop it there.
constexpr std::array<int, 4> STOPPING_SIGNALS{SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

template <std::size_t N>
bool listed(const std::array<int, N>& signals, int number) {
    return std::ranges::find(signals, number) != signals.end();
}

bool window_open = false;
sigset_t mask_before_window;
EndingSignalHandler ending_handler = nullptr;

sigset_t held_signals() {
    sigset_t held;
    // Every signal, the real-time ones included; the C library leaves out
    // those it reserves for itself, and the kernel SIGKILL and SIGSTOP.
    sigfillset(&held);
    for (const int number : FAULT_SIGNALS) {
        sigdelset(&held, number);
    }
    return held;
}

// Whether `number`'s default action ends the process: every signal but the
// ones ignored or stopping by default, SIGPIPE and SIGXFSZ included (the
// tool ignores those two, which the action check below sees).
bool ends_by_default(int number) {
    return !listed(HARMLESS_BY_DEFAULT, number) && !listed(STOPPING_SIGNALS, number);
}

// Whether delivering `signal` now would end the process: its action is the
// default one, or the handler that says so first and then takes it. An
// ignored signal (nohup's SIGHUP) is dropped on delivery.
bool would_end_process(int number) {
    struct sigaction action {};
    return ends_by_default(number) && sigaction(number, nullptr, &action) == 0 &&
           (action.sa_flags & SA_SIGINFO) == 0 &&
           (action.sa_handler == SIG_DFL ||
            (ending_handler != nullptr && action.sa_handler == ending_handler));
}

// A signal that is pending now but was not blocked before the window: it
// arrived while the window held it. One the caller of the tool had blocked
// already stays blocked.
bool arrived_in_window(const sigset_t& pending, int number) {
    return sigismember(&pending, number) == 1 && sigismember(&mask_before_window, number) == 0 &&
           would_end_process(number);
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
    for (const int number : FIRST_REPORTED) {
        if (arrived_in_window(pending, number)) {
            return number;
        }
    }
    for (int number = 1; number < NSIG; ++number) {
        if (!listed(FIRST_REPORTED, number) && arrived_in_window(pending, number)) {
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

namespace {

SignalEndHook signal_end_hook = nullptr;
std::string interruption_text;

}  // namespace

void set_signal_end_hook(SignalEndHook hook) {
    signal_end_hook = hook;
}

void install_ending_signal_handler(EndingSignalHandler handler) {
    for (int number = 1; number < NSIG; ++number) {
        // The stop signals do not end the process, so would_end_process
        // passes them over.
        if (number == SIGABRT || number == SIGKILL || listed(FAULT_SIGNALS, number) ||
            !would_end_process(number)) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        // The C library refuses the real-time signals it keeps for itself:
        // those keep their default action, as they never reach the tool.
        sigaction(number, &action, nullptr);
    }
    ending_handler = handler;
}

void keep_interruption_words(const char* text) {
    interruption_text = text;
}

const char* interruption_words() {
    return interruption_text.c_str();
}

void end_by_signal(int number) {
    if (signal_end_hook != nullptr) {
        signal_end_hook(number);
    }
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

#include "sim/launcher/signal_relay.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kvxsim {
namespace {

// The signals a terminal sends a job, and SIGTERM, which a shutdown or an
// administrator sends.
constexpr std::array<int, 5> JOB_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
// Those the launcher passes on when they were meant for it alone.
constexpr std::array<int, 4> PASSED_ON{SIGINT, SIGTERM, SIGHUP, SIGTSTP};

sigset_t mask_before;
struct sigaction child_action_before {};

sigset_t held_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : JOB_SIGNALS)
        sigaddset(&held, number);
    sigaddset(&held, SIGCHLD);
    return held;
}

bool passed_on(int number) {
    return std::ranges::find(PASSED_ON, number) != PASSED_ON.end();
}

// Whether a signal came to the launcher alone. The kernel's own (a
// terminal's keys, its hang-up) go to the whole foreground job; one the
// command sent, to its group most likely, reached the command already.
bool meant_for_launcher_alone(const siginfo_t& info, pid_t command) {
    return info.si_code <= 0 && info.si_pid != command && info.si_pid != ::getpid();
}

// The launcher stops as the command did, for the shell to see the job
// stopped, and continues it when it is continued itself.
void stop_with(int number, pid_t command) {
    // A stop the kernel may leave out (an orphaned process group takes no
    // stop from the terminal's signals) is taken as it is: the launcher then
    // goes on and continues the command, which nobody else could.
    if (number != SIGTSTP && number != SIGTTIN && number != SIGTTOU)
        number = SIGSTOP;
    struct sigaction default_action {};
    struct sigaction before {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    const bool replaced = number != SIGSTOP && ::sigaction(number, &default_action, &before) == 0;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::raise(number);
    // A held SIGTSTP stops the launcher as it is let through.
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    if (number == SIGTSTP)
        ::sigprocmask(SIG_BLOCK, &only, nullptr);
    if (replaced)
        ::sigaction(number, &before, nullptr);
    ::kill(command, SIGCONT);
}

}  // namespace

void hold_job_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // An ignored SIGCHLD would have the command reaped unseen.
    ::sigaction(SIGCHLD, &default_action, &child_action_before);
    const sigset_t held = held_signals();
    ::sigprocmask(SIG_BLOCK, &held, &mask_before);
}

void release_job_signals() {
    ::sigaction(SIGCHLD, &child_action_before, nullptr);
    ::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

int wait_relaying_signals(pid_t command) {
    const sigset_t held = held_signals();
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(command, &status, WNOHANG | WUNTRACED);
        if (done < 0 && errno != EINTR)
            return -1;
        if (done == command) {
            if (!WIFSTOPPED(status))
                return status;
            stop_with(WSTOPSIG(status), command);
            continue;
        }
        // The command is not reaped before this loop does it, so that its
        // process ID cannot be another process's when a signal is passed on.
        siginfo_t info{};
        const int number = ::sigwaitinfo(&held, &info);
        if (number > 0 && passed_on(number) && meant_for_launcher_alone(info, command))
            ::kill(command, number);
    }
}

void end_by_signal(int signal) {
    // The command has left its own core file if it made one; one of the
    // launcher would only mislead.
    struct rlimit core {};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached for a signal whose default action ends the process; the
    // function must not return whatever happened.
    // cppcheck-suppress unreachableCode
    std::_Exit(128 + signal);
}

}  // namespace kvxsim

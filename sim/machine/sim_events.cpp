#include "sim/machine/sim_events.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>

namespace kvxsim {
namespace {

struct NamedSignal {
    const char* name;
    int number;
};

constexpr std::array<NamedSignal, 31> SIGNALS{{
    {"HUP", SIGHUP},   {"INT", SIGINT},       {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"TRAP", SIGTRAP}, {"ABRT", SIGABRT},     {"BUS", SIGBUS},   {"FPE", SIGFPE},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1},     {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},     {"TERM", SIGTERM}, {"STKFLT", SIGSTKFLT},
    {"CHLD", SIGCHLD}, {"CONT", SIGCONT},     {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},     {"URG", SIGURG},   {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
    {"IO", SIGIO},     {"PWR", SIGPWR},       {"SYS", SIGSYS},
}};

void wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// "RTMIN", "RTMIN+N", "RTMAX" and "RTMAX-N", numbered as the program's C
// library numbers its real-time signals (under an emulator, the emulated
// program's); 0 for any other name, or one beyond that range.
int real_time_signal(const std::string& name) {
    const bool from_min = name.rfind("RTMIN", 0) == 0;
    if (!from_min && name.rfind("RTMAX", 0) != 0)
        return 0;
    int offset = 0;
    if (name.size() > 5) {
        const char* first = name.data() + 6;
        const char* last = name.data() + name.size();
        const auto [end, error] = std::from_chars(first, last, offset);
        if (name[5] != (from_min ? '+' : '-') || first == last || error != std::errc() ||
            end != last)
            return 0;
    }
    const int number = from_min ? SIGRTMIN + offset : SIGRTMAX - offset;
    return number >= SIGRTMIN && number <= SIGRTMAX ? number : 0;
}

// The command sees none of the program's standard streams: what it says
// must not land in the transcript of the program under test.
[[noreturn]] void exec_command(const SimEvent& event) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
    for (const auto& [name, value] : event.environment) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<char*> argv;
    for (const std::string& word : event.run)
        argv.push_back(const_cast<char*>(word.c_str()));
    // execvp finds the end of the list by this null. It returns only on failure, and _exit then
    // keeps the child from flushing output buffers copied from the parent.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

void run_command(const SimEvent& event) {
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_command(event);
    if (pid > 0)
        wait_for(pid);
}

// The signal from a process of its own, so that the parent cannot take it
// for one the program sent (to its group, say); then the program waits
// until the parent has passed it on, held meanwhile, so that it acts here
// whatever the program does with it. A parent that ends instead ends the
// wait: nothing would pass it on then.
void signal_parent(int signal) {
    sigset_t only, before, pending;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // Held from before it is sent, so that it is seen pending however soon
    // it comes back.
    ::sigprocmask(SIG_BLOCK, &only, &before);
    const pid_t parent = ::getppid();
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::kill(parent, signal);
        ::_exit(0);
    }
    if (sender > 0) {
        wait_for(sender);
        while ((::sigpending(&pending) != 0 || sigismember(&pending, signal) != 1) &&
               ::getppid() == parent) {
            ::sched_yield();
        }
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void send_signal(const SimEvent& event) {
    switch (event.to) {
    case SignalTarget::Program:
        ::kill(::getpid(), event.signal);
        break;
    case SignalTarget::Group:
        ::kill(0, event.signal);
        break;
    case SignalTarget::Parent:
        signal_parent(event.signal);
        break;
    }
}

}  // namespace

int signal_number(const std::string& name) {
    const std::string bare = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
    for (const NamedSignal& s : SIGNALS) {
        if (bare == s.name)
            return s.number;
    }
    return real_time_signal(bare);
}

void fire_events(std::span<const SimEvent> due) {
    for (const SimEvent& event : due) {
        // Stalls happen before their request, in the driver itself.
        if (event.stall_us != 0)
            continue;
        const int saved = errno;
        if (event.signal != 0)
            send_signal(event);
        else
            run_command(event);
        errno = saved;
    }
}

}  // namespace kvxsim

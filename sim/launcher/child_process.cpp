/*
 * Runs a program as a child process, either with the simulator preloaded or plainly, optionally
 * under an emulator, and returns its exit status, the signal that ended it and, if asked, its
 * output. The public functions build an argument list and an environment, then all go through
 * spawn(), which forks, executes, collects the pipes and waits. The environment always starts from
 * the caller's, stripped of simulator settings, so a run nested in another simulator does not
 * inherit the outer one's. The simulator's own settings travel in the environment when the program
 * runs directly, and as emulator options otherwise.
 */
#include "sim/launcher/child_process.h"
#include "sim/launcher/signal_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kvxsim {
namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::vector<std::string> simulator_variables(const SimEnvironment& env) {
    std::vector<std::string> vars{"LD_PRELOAD=" + env.library, "KVXSIM_ROOT=" + env.root};
    // An empty setting leaves its variable out altogether, rather than defining it as an empty
    // string.
    if (!env.scenario.empty())
        vars.push_back("KVXSIM_SCENARIO=" + env.scenario);
    if (!env.trace.empty())
        vars.push_back("KVXSIM_TRACE=" + env.trace);
    if (!env.summary.empty())
        vars.push_back("KVXSIM_SUMMARY=" + env.summary);
    return vars;
}

// The caller's environment without anything of an outer simulator.
std::vector<std::string> base_environment() {
    std::vector<std::string> out;
    bool asan = false;
    for (char** e = environ; *e != nullptr; ++e) {
        // The first prefix ends in "=" and so matches that one variable; the second has none and
        // drops every variable whose name begins with it.
        if (starts_with(*e, "LD_PRELOAD=") || starts_with(*e, "KVXSIM_"))
            continue;
        if (starts_with(*e, "ASAN_OPTIONS=")) {
            // A preloaded library comes before the sanitizer runtime of an
            // instrumented program; that is intended here.
            out.push_back(std::string(*e) + ":verify_asan_link_order=0");
            asan = true;
            continue;
        }
        out.emplace_back(*e);
    }
    // The option is needed even when the caller set none, so the child has ASAN_OPTIONS in either
    // case.
    if (!asan)
        out.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return out;
}

// Does one read per call, so the caller must have seen the descriptor ready or it may block. End
// of file and real errors clear `open`, which ends the caller's loop for this stream; an
// interrupted read leaves it set, to be tried again after the next poll.
void drain(int fd, std::string& into, bool& open) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        open = false;
    }
}

// How a child's standard streams are given and how it is waited for.
enum class Streams {
    Captured,   // collected through pipes
    Inherited,  // the caller's
    Job,        // the caller's, and the caller stands in the child's job
};

ChildResult spawn(std::vector<std::string> args, std::vector<std::string> environment,
                  Streams streams);

// Whether execvp() would find `command`.
bool runnable(const std::string& command) {
    // A name with a slash is used as a path and PATH is not searched.
    if (command.find('/') != std::string::npos)
        return ::access(command.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH element means the current directory: with "/bin::/usr/bin" the second try
        // for "tool" is "./tool".
        if (::access(((dir.empty() ? "." : dir) + "/" + command).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// The emulator's words, to be followed by the program and its arguments.
std::vector<std::string> with_emulator(const std::string& emulator) {
    std::vector<std::string> args;
    // Splits at white space only. Quotes have no effect, so a path containing a space becomes two
    // words; an empty string gives no words, and the program then runs directly.
    std::istringstream words(emulator);
    for (std::string w; words >> w;)
        args.push_back(w);
    return args;
}

// An emulator reports a missing program in its own way; answer as a shell
// would, whatever runs the program.
ChildResult not_runnable(const std::string& command, bool capture) {
    ChildResult result;
    result.status = 127;
    const std::string message =
        "kvxsim: cannot run " + command + ": " + std::strerror(ENOENT) + "\n";
    if (capture) {
        result.err = message;
    } else {
        std::fputs(message.c_str(), stderr);
    }
    return result;
}

ChildResult spawn_under_sim(const SimEnvironment& env, const std::vector<std::string>& argv,
                            Streams streams) {
    // Only an emulator needs this check beforehand: without one, the failed exec in spawn() gives
    // the same status 127 and message.
    if (!env.emulator.empty() && !argv.empty() && !runnable(argv[0]))
        return not_runnable(argv[0], streams == Streams::Captured);
    std::vector<std::string> environment = base_environment();
    if (env.emulator.empty()) {
        for (std::string& v : simulator_variables(env))
            environment.push_back(std::move(v));
        return spawn(argv, std::move(environment), streams);
    }
    // The environment passed here lacks the simulator's variables, so the library is not preloaded
    // into the emulator itself.
    return spawn(command_under_sim(env, argv), std::move(environment), streams);
}

}  // namespace

ChildResult run_under_sim(const SimEnvironment& env, const std::vector<std::string>& argv,
                          bool capture) {
    return spawn_under_sim(env, argv, capture ? Streams::Captured : Streams::Inherited);
}

ChildResult run_under_sim_as_job(const SimEnvironment& env, const std::vector<std::string>& argv) {
    return spawn_under_sim(env, argv, Streams::Job);
}

std::vector<std::string> command_under_sim(const SimEnvironment& env,
                                           const std::vector<std::string>& argv) {
    // Without an emulator the result reads "env LD_PRELOAD=... KVXSIM_ROOT=... program args", a
    // command complete in itself; with one, each variable follows its own "-E" ahead of the
    // program.
    std::vector<std::string> args;
    if (env.emulator.empty()) {
        args.emplace_back("env");
        for (std::string& v : simulator_variables(env))
            args.push_back(std::move(v));
    } else {
        // The emulator passes the variables to the program, not to itself.
        args = with_emulator(env.emulator);
        for (const std::string& v : simulator_variables(env)) {
            args.emplace_back("-E");
            args.push_back(v);
        }
    }
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

ChildResult run_program(const std::string& emulator, const std::vector<std::string>& argv,
                        bool capture) {
    if (!emulator.empty() && !argv.empty() && !runnable(argv[0]))
        return not_runnable(argv[0], capture);
    std::vector<std::string> args = with_emulator(emulator);
    args.insert(args.end(), argv.begin(), argv.end());
    return spawn(std::move(args), base_environment(),
                 capture ? Streams::Captured : Streams::Inherited);
}

namespace {

ChildResult spawn(std::vector<std::string> args, std::vector<std::string> environment,
                  Streams streams) {
    const bool capture = streams == Streams::Captured;
    // These pointers refer into the strings of `args` and `environment`, so neither vector may
    // change until the exec. Both lists must end in a null pointer.
    std::vector<char*> arg_ptrs, env_ptrs;
    for (std::string& a : args)
        arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (std::string& e : environment)
        env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    ChildResult result;
    if (capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))
        return result;
    // Held before the fork, so that none is missed before the wait.
    if (streams == Streams::Job)
        hold_job_signals();
    const pid_t pid = ::fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        // The child inherits the signal mask across the fork and would keep it through the exec,
        // so the hold is undone first.
        if (streams == Streams::Job)
            release_job_signals();
        if (capture) {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
        }
        ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        // Reached only when the exec failed. write() and _exit() bypass stdio, whose buffers,
        // copied from the parent by the fork, would otherwise be flushed twice. Under capture the
        // message lands in result.err.
        const std::string message =
            "kvxsim: cannot run " + args[0] + ": " + std::strerror(errno) + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, message.data(), message.size());
        ::_exit(127);
    }
    // The parent must close its write ends, or the reads below would never see end of file. Output
    // is drained before the wait, since a child blocked on a full pipe would never exit.
    if (capture) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        bool out_open = true, err_open = true;
        while (out_open || err_open) {
            // poll() ignores a negative descriptor, so a finished stream drops out while the other
            // goes on.
            pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                             {err_open ? err_pipe[0] : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Any event counts, not just POLLIN: a hang-up without data must reach drain() too,
            // for its read to return 0 and close the stream.
            if (out_open && fds[0].revents != 0)
                drain(out_pipe[0], result.out, out_open);
            if (err_open && fds[1].revents != 0)
                drain(err_pipe[0], result.err, err_open);
        }
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
    }
    int status = 0;
    if (streams == Streams::Job) {
        status = wait_relaying_signals(pid);
        if (status == -1)
            return result;
    } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // A death by signal is reported as a shell does: SIGKILL, 9, gives signal 9 and status 137. A
    // normal exit leaves signal at 0.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + result.signal;
    return result;
}

}  // namespace
}  // namespace kvxsim

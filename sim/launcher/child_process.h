// Running a program under the simulator: with LD_PRELOAD of libkvxsim.so
// and the KVXSIM_* variables, or through an emulator (such as qemu-i386,
// which must not get LD_PRELOAD itself and passes variables with -E).
#pragma once

#include <string>
#include <vector>

namespace kvxsim {

struct SimEnvironment {
    std::string library;   // libkvxsim.so
    std::string root;      // KVXSIM_ROOT
    std::string scenario;  // KVXSIM_SCENARIO, may be empty
    std::string trace;     // KVXSIM_TRACE, may be empty
    std::string emulator;  // empty: run the command directly; may hold options
    std::string summary;   // KVXSIM_SUMMARY, may be empty
};

struct ChildResult {
    int status = -1;  // exit status, 128 + signal number if killed, 127 if it could not run
    int signal = 0;   // the signal that killed it, 0 if it exited
    std::string out;  // captured stdout and stderr (capture mode only)
    std::string err;
};

// Runs `argv` (looked up in PATH) and waits for it. With `capture` its
// standard output and error are collected; otherwise they are inherited.
ChildResult run_under_sim(const SimEnvironment& env, const std::vector<std::string>& argv,
                          bool capture);

// The launcher's own command: run_under_sim with the launcher's standard
// streams, the launcher standing in the command's job as signal_relay.h
// says (which holds signals for the rest of the process).
ChildResult run_under_sim_as_job(const SimEnvironment& env, const std::vector<std::string>& argv);

// A command line that runs `argv` under the simulator whatever environment
// it is started from: the variables are set through env(1), or passed by
// the emulator. For commands that go through a shell or another program.
std::vector<std::string> command_under_sim(const SimEnvironment& env,
                                           const std::vector<std::string>& argv);

// The same without the simulator (nothing preloaded, no KVXSIM_* variable),
// through `emulator` when it is not empty.
ChildResult run_program(const std::string& emulator, const std::vector<std::string>& argv,
                        bool capture);

}  // namespace kvxsim

// The launcher and the command it runs are one job to the shell that
// started them: the command is in the launcher's process group, so what a
// terminal sends the job (Ctrl-C, Ctrl-\, Ctrl-Z, a hang-up) reaches the
// command itself, and the command decides what to do with it (the flash
// tool holds them while a chip is being written). The launcher must neither
// die of those signals nor stop on its own: it would hand the terminal back
// while the command goes on writing, and leave its sandbox behind.
//
// So, while the command runs, the launcher holds SIGINT, SIGTERM, SIGHUP,
// SIGQUIT and SIGTSTP and waits for the command:
//   - a signal the terminal sent (or the command itself, to its group) is
//     the command's already and is dropped;
//   - SIGINT, SIGTERM, SIGHUP or SIGTSTP sent to the launcher alone by
//     another process is passed on to the command (SIGQUIT is not);
//   - when the command stops, the launcher stops by the same signal, so
//     that the shell sees the job stopped; when the launcher is continued,
//     it continues the command (an orphaned process group, whose launcher
//     the kernel does not stop, continues it at once: nobody could);
//   - when the command ends, the launcher ends as it did, by the same exit
//     status or the same signal, after its own clean-up.
#pragma once

#include <sys/types.h>

namespace kvxsim {

// Holds the signals above, and SIGCHLD with its default action, from now
// to the end of the process. Call before starting the command.
void hold_job_signals();

// In the started command, before its exec: the signal mask and the SIGCHLD
// action the launcher was started with. Async-signal-safe.
void release_job_signals();

// Waits for `command` (a child started after hold_job_signals) to end, as
// above; returns its wait status, or -1 if it could not be waited for.
int wait_relaying_signals(pid_t command);

// Ends the process by `signal` with its default action (without a core
// file of the launcher's own): the way the command ended.
[[noreturn]] void end_by_signal(int signal);

}  // namespace kvxsim

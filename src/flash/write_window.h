// From the erase of a chip until its verification has ended, the
// controller's BIOS exists only in this process's memory: a process ended
// or stopped in that window leaves a controller that no longer boots. The
// signals that would do so are held for the window and acted on once it has
// closed. The window opens after the chip has been identified and the image
// found to fit it (identification's command cycles leave the ROM as it is),
// just before the programming method's first command cycle: for an
// AMD-command chip the check of its sectors' protection, else the erase.
// The update run closes it once the controller's update has ended, passed
// or failed. A backup holds the same signals while its file is being
// written, so that the file under its name is never a part of the ROM
// (flash/backup.cpp).
#pragma once

// Holds every signal that can be held but the faults of the process's own
// instructions (SIGSEGV, SIGBUS, SIGFPE, SIGILL): those that would end the
// process (SIGINT, SIGTERM, SIGHUP, SIGXCPU, the real-time signals...), those
// that would stop it (SIGTSTP, SIGTTIN, SIGTTOU; held SIGTTOU also lets
// progress output from a background job through) and the harmless rest.
// SIGKILL and SIGSTOP cannot be held. Opening an open window does nothing.
void open_write_window();

// A signal that has arrived in the open window and would end the process,
// still held, for work that can stop half way and must tidy up first (a
// backup file left incomplete); 0 when there is none or no window is open.
// The window stays open.
int held_signal_pending();

// Closes the window. Returns a signal that arrived in it and would end the
// process, still held, so that the caller can say what happened before
// `end_by_signal`; returns 0 when there is none, after letting every held
// signal take effect (a held stop signal stops the process here). A window
// that was never opened returns 0.
int close_write_window();

// Ends the process by signal `number` with its default action, as if it had not
// been held, so that a shell or script sees the interruption. The hook, if
// one is set, runs first, while the signal is still held: the last thing
// the process says (a report on standard output) is not cut off.
[[noreturn]] void end_by_signal(int number);

using SignalEndHook = void (*)(int number);
void set_signal_end_hook(SignalEndHook hook);

// A handler that says the run has ended before the process ends by the
// signal (the --json document), for the signals that arrive outside a
// window. Installed for every signal whose action is the default one and
// would end the process, but SIGABRT and the faults (the process's own
// end, not an interruption); the handler must be async-signal-safe and end
// with the signal's default action (it is installed with SA_RESETHAND and
// SA_NODEFER, so raising the signal again does it). Inside a window such a
// signal is held as a default one is, and ends the run by end_by_signal,
// which replaces the handler by the default action first.
using EndingSignalHandler = void (*)(int number);
void install_ending_signal_handler(EndingSignalHandler handler);

// The line that told the user what the interruption left behind, kept for
// the hook: "" until one is said.
void keep_interruption_words(const char* text);
const char* interruption_words();

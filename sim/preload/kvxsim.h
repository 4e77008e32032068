// Entry points of libkvxsim.so for programs linked against it (rather than
// loading it with LD_PRELOAD), such as the test programs.
#pragma once

extern "C" {
// Re-reads KVXSIM_ROOT, KVXSIM_SCENARIO and KVXSIM_TRACE and starts from a
// fresh driver: chips back in read mode, no node descriptor known, ROM files
// mapped again on the next request. With KVXSIM_ROOT unset afterwards, every
// call passes through untouched.
void kvxsim_reload(void);
// Writes out the open and close lines the trace holds until the next
// request, for a reader in this process.
void kvxsim_flush_trace(void);
}

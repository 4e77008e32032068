// One kvxflash per driver: two runs at once would interleave their command
// cycles on one chip, which then sees nonsense and may be programmed by both.
#pragma once

enum class InstanceLock {
    HELD,         // this process holds the lock until it exits
    BUSY,         // another process holds it
    UNAVAILABLE,  // the directory cannot be opened or locked; run unprotected
};

// Takes an exclusive, non-blocking flock() on the directory of the resolved
// driver node (/proc/scsi/<driver>). The descriptor stays open until the
// process exits, when the kernel releases the lock, even after a crash.
// Taking it again in a process that holds it answers HELD.
InstanceLock lock_driver_instance();

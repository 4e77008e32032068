// One kvxflash per driver: two runs at once would interleave their command
// cycles on one chip, which then sees nonsense and may be programmed by both.
#pragma once

enum class InstanceLock {
    HELD,         // this process holds the lock until it exits
    BUSY,         // another process holds it
    UNAVAILABLE,  // the node cannot be opened or locked; run unprotected
};

// Takes an exclusive, non-blocking flock() on the resolved driver node
// itself, opened for reading and writing as every request opens it: only
// who may send the driver requests can hold it, so no other user can keep
// the tool away (the driver's directory, which anyone may open, would let
// them). Opening the node is no request to the driver. The descriptor stays
// open until the process exits, when the kernel releases the lock, even
// after a crash. Taking it again in a process that holds it answers HELD.
InstanceLock lock_driver_instance();

// Node descriptors kept open between requests.
//
// A program speaks to the driver by opening its node, writing one request
// and closing it again, for every request. The kernel's share of that (a
// path walk and a new open file each time) is most of what a simulated
// request costs, and after the first open it tells nothing new: the
// sandbox's nodes stay where they are for the whole run. So a node
// descriptor the program closes is parked instead, still open, and handed
// out again at the next open of the same path with the same flags. The
// program gets the number the kernel would have given it (the lowest free
// one, which it just closed) as long as it opens nothing else in between.
//
// While parked, the descriptor is closed as far as the program is
// concerned: the library answers its write() and close() with EBADF, and
// releases the descriptor for real when the program reuses its number
// (dup2 and the like) or the simulator starts afresh.
//
// Bookkeeping only: the caller makes the system calls.
#pragma once

#include <array>
#include <climits>

namespace kvxsim {

class ParkedNodes {
public:
    static constexpr int SLOTS = 4;  // distinct node paths worth keeping

    // Records a node descriptor the program has just opened with `path` and
    // `flags` (the kernel's path, after redirection). It will be parked at
    // its close when a slot is free and the open was a plain one (no
    // creation, truncation or the like, which must reach the kernel).
    void opened(int fd, const char* path, int flags);

    // The parked descriptor for another open of `path` with `flags`, now
    // handed out to the program again; -1 when there is none.
    int take(const char* path, int flags);

    // The program closes node descriptor `fd`: true when it is parked
    // (the caller must not close it), false when it must really be closed.
    bool park(int fd);

    // Parked and not handed out: a descriptor the program has closed.
    bool is_idle(int fd) const;

    // `fd` stops being ours (really closed, or its number reused by the
    // program): forgets it. Returns true when it was idle, in which case
    // the caller closes it for real if it still can.
    bool forget(int fd);
    // The same for every descriptor from `first` to `last`, both included
    // (the kernel closes them).
    void forget_range(unsigned first, unsigned last);

    // Forgets every descriptor; calls `close_fd` for the idle ones.
    template <typename CloseFn>
    void release_all(CloseFn close_fd) {
        for (Slot& s : slots_) {
            if (s.fd >= 0 && s.idle)
                close_fd(s.fd);
            s = Slot{};
        }
    }

private:
    struct Slot {
        int fd = -1;
        int flags = 0;
        bool idle = false;
        char path[PATH_MAX] = {};
    };
    Slot* slot_of(int fd);
    std::array<Slot, SLOTS> slots_{};
};

// Flags with which an open may be answered from a parked descriptor.
bool parkable_flags(int flags);

}  // namespace kvxsim

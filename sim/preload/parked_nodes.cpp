/*
 * Tracks node descriptors in a few slots, each free (fd is -1), in use or idle. opened() fills a
 * free slot, park() marks it idle at the program's close, take() puts it back in use, and
 * forgetting frees it.
 */
#include "sim/preload/parked_nodes.h"

#include <fcntl.h>
#include <cstring>

namespace kvxsim {

bool parkable_flags(int flags) {
    // Each of these asks the kernel for more than a new descriptor.
    constexpr int KERNEL_WORK = O_CREAT | O_EXCL | O_TRUNC | O_PATH | O_DIRECTORY | O_TMPFILE;
    return (flags & KERNEL_WORK) == 0;
}

// Free slots hold -1, so without the sign check a lookup of -1 would return one of them.
ParkedNodes::Slot* ParkedNodes::slot_of(int fd) {
    for (Slot& s : slots_) {
        if (s.fd == fd && fd >= 0)
            return &s;
    }
    return nullptr;
}

void ParkedNodes::opened(int fd, const char* path, int flags) {
    if (fd < 0 || path == nullptr || !parkable_flags(flags))
        return;
    const std::size_t length = std::strlen(path);
    // The length leaves out the terminator, so the longest path kept has PATH_MAX - 1 characters.
    if (length >= PATH_MAX)
        return;
    // Drops any older record of this number, so that no two slots share a descriptor. When no slot
    // is free nothing is recorded, and park() later returns false.
    forget(fd);
    for (Slot& s : slots_) {
        if (s.fd < 0) {
            s.fd = fd;
            s.flags = flags;
            s.idle = false;
            std::memcpy(s.path, path, length + 1);
            return;
        }
    }
}

int ParkedNodes::take(const char* path, int flags) {
    if (path == nullptr)
        return -1;
    for (Slot& s : slots_) {
        // Flags must match exactly: a descriptor opened with O_RDWR does not serve an open with
        // O_RDWR | O_CLOEXEC.
        if (s.fd >= 0 && s.idle && s.flags == flags && std::strcmp(s.path, path) == 0) {
            s.idle = false;
            return s.fd;
        }
    }
    return -1;
}

bool ParkedNodes::park(int fd) {
    Slot* s = slot_of(fd);
    if (s == nullptr || s->idle)
        return false;
    s->idle = true;
    return true;
}

bool ParkedNodes::is_idle(int fd) const {
    for (const Slot& s : slots_) {
        if (s.fd == fd && fd >= 0)
            return s.idle;
    }
    return false;
}

bool ParkedNodes::forget(int fd) {
    Slot* s = slot_of(fd);
    if (s == nullptr)
        return false;
    const bool idle = s->idle;
    *s = Slot{};
    return idle;
}

void ParkedNodes::forget_range(unsigned first, unsigned last) {
    for (Slot& s : slots_) {
        // The sign is tested first because -1 cast to unsigned is UINT_MAX, which a range reaching
        // to the end would include.
        if (s.fd >= 0 && static_cast<unsigned>(s.fd) >= first &&
            static_cast<unsigned>(s.fd) <= last)
            s = Slot{};
    }
}

}  // namespace kvxsim

#include "driver/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "driver/node_discovery.h"

namespace {

int lock_descriptor = -1;

}  // namespace

InstanceLock lock_driver_instance() {
    if (lock_descriptor >= 0) {
        return InstanceLock::HELD;
    }
    const int fd = open(driver_node_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return InstanceLock::UNAVAILABLE;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? InstanceLock::BUSY : InstanceLock::UNAVAILABLE;
    }
    lock_descriptor = fd;
    return InstanceLock::HELD;
}

/*
 * Turns the already resolved node path into its directory and keeps an flock() on it through one
 * process-wide descriptor, so the node must be located first.
 */
#include "driver/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "driver/node_discovery.h"

namespace {

int lock_descriptor = -1;

}  // namespace

InstanceLock lock_driver_instance() {
    // A second open() would get its own flock() owner and report this very process as BUSY.
    if (lock_descriptor >= 0) {
        return InstanceLock::HELD;
    }
    // The node path is the driver's directory followed by one entry name.
    const char* last_slash = std::strrchr(driver_node_path, '/');
    if (last_slash == nullptr || last_slash == driver_node_path) {
        return InstanceLock::UNAVAILABLE;
    }
    std::array<char, DRIVER_NODE_PATH_SIZE> directory{};
    // The slash is left out and the zeroed array ends the string: "/proc/scsi/kvx514/0" copies 17
    // characters.
    std::memcpy(directory.data(), driver_node_path,
                static_cast<std::size_t>(last_slash - driver_node_path));

    const int fd = open(directory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return InstanceLock::UNAVAILABLE;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read errno before close(), which may overwrite it.
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? InstanceLock::BUSY : InstanceLock::UNAVAILABLE;
    }
    lock_descriptor = fd;
    return InstanceLock::HELD;
}

#include "driver/request_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include "driver/node_discovery.h"

int send_driver_request(DriverCode code, const void* in_buffer, std::uint32_t in_size,
                        void* out_buffer, std::uint32_t out_size) {
    // The driver only reads through in_buffer; the record's field is
    // untyped because the same layout serves both directions.
    DriverRequest request{
        .magic = DRIVER_REQUEST_MAGIC,
        .code = static_cast<std::uintptr_t>(code),
        .in_buffer = const_cast<void*>(in_buffer),
        .in_size = in_size,
        .out_buffer = out_buffer,
        .out_size = out_size,
        .bytes_returned = nullptr,
    };
    // Resolved once: after a failed resolution the path holds the last
    // directory tried, so later requests fail at the open without searching.
    if (driver_node_path[0] == '\0' && locate_driver_node() != 0) {
        return -1;
    }
    const int node = open(driver_node_path, O_RDWR | O_CLOEXEC);
    if (node < 0) {
        return -1;
    }
    // One write is one command: never retried, since a repeated ROM write
    // would be a second bus cycle to the flash chip.
    const ssize_t written = write(node, &request, sizeof request);
    close(node);
    return written == static_cast<ssize_t>(sizeof request) ? 0 : -1;
}

std::uint32_t query_driver_version() {
    std::uint32_t version = 0;
    if (send_driver_request(DriverCode::DRV_GET_VERSION, nullptr, 0, &version, sizeof version) !=
        0) {
        return 0xFFFFFFFFU;
    }
    return version;
}

std::int32_t query_controller_count() {
    std::int32_t count = 0;
    if (send_driver_request(DriverCode::DRV_GET_CONTROLLER_COUNT, nullptr, 0, &count,
                            sizeof count) != 0) {
        return -1;
    }
    return count;
}

int query_controller_info(std::int32_t controller) {
    // The description is not interpreted: the driver's acceptance of the
    // index is what the caller wants to know.
    unsigned char description[CONTROLLER_INFO_SIZE];
    return send_driver_request(DriverCode::DRV_GET_CONTROLLER_INFO, &controller, sizeof controller,
                               description, sizeof description);
}

int query_controller_pci_id(std::int32_t controller, std::uint32_t* id_out) {
    std::uint32_t id = 0;
    if (send_driver_request(DriverCode::DRV_GET_PCI_ID, &controller, sizeof controller, &id,
                            sizeof id) != 0) {
        return -1;
    }
    *id_out = id;
    return 0;
}

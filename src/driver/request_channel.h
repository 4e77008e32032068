// The only code that touches the driver's node: one record per request, the
// node opened and closed around each one.
#pragma once

#include <cstdint>

#include "driver/driver_request.h"

int send_driver_request(DriverCode code, const void* in_buffer, std::uint32_t in_size,
                        void* out_buffer, std::uint32_t out_size);

// Queries built on the channel; each failure is -1 (all bits set for the version).
std::uint32_t query_driver_version();
std::int32_t query_controller_count();
int query_controller_info(std::int32_t controller);
int query_controller_pci_id(std::int32_t controller, std::uint32_t* id_out);

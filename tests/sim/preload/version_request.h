// The record that asks the driver for its version, answered in `version`:
// the preload tests send it by hand, from the client and in process.
#pragma once

#include "driver/driver_request.h"

#include <cstdint>

inline DriverRequest version_request(std::uint32_t& version) {
    return DriverRequest{DRIVER_REQUEST_MAGIC,
                         static_cast<std::uintptr_t>(DriverCode::DRV_GET_VERSION),
                         nullptr,
                         0,
                         &version,
                         4,
                         nullptr};
}

// Everything known about one request of the simulated driver, from its
// decoding to its trace line: shared by the driver's source files only.
#pragma once

#include "sim/machine/sim_driver.h"
#include "sim/request/kvx_decode.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvxsim {

struct SimDriver::Outcome {
    kvx_request request{};
    std::vector<std::uint8_t> data;  // written, or returned
    int error = 0;                   // errno: EINVAL, EFAULT or EIO
    std::string reason;
};

}  // namespace kvxsim

// The scenario's request faults: a request that decoded cleanly fails with
// EIO where one of them covers it.
#include "sim/machine/driver_outcome.h"

#include <algorithm>

namespace kvxsim {

namespace {

bool covers(const RequestFault& fault, const kvx_request& request, unsigned index) {
    switch (fault.kind) {
    case FaultKind::FailRequest:
        return fault.value == index;
    case FaultKind::FailCode:
        return fault.value == request.code;
    case FaultKind::FailRead:
        return request.controller == fault.controller && kvx_request_reads(&request, fault.value);
    }
    return false;
}

}  // namespace

bool SimDriver::injected(const Outcome& o, unsigned index) const {
    return std::any_of(scenario_.faults.begin(), scenario_.faults.end(),
                       [&](const RequestFault& f) { return covers(f, o.request, index); });
}

}  // namespace kvxsim

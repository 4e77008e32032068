// Parameterised tests over the simulator's chip table name each case by its
// chip, not by a dump of the row's bytes.
#pragma once

#include "sim/model/chip_models.h"

#include <ostream>

namespace kvxsim {

inline void PrintTo(const ChipModel& model, std::ostream* os) {
    *os << model.name;
}

}  // namespace kvxsim

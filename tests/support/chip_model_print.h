// Parameterised tests over the simulator's chip table name each case by its
// chip, not by a dump of the row's bytes.
#pragma once

#include <gtest/gtest.h>

#include "sim/model/chip_models.h"

#include <ostream>
#include <string>

#include "support/test_name.h"

namespace kvxsim {

inline void PrintTo(const ChipModel& model, std::ostream* os) {
    *os << model.name;
}

}  // namespace kvxsim

namespace kvxtest {

// Every chip of the table, in its order, for INSTANTIATE_TEST_SUITE_P ...
inline auto every_chip_model() {
    return testing::ValuesIn(kvxsim::chip_catalogue().begin(), kvxsim::chip_catalogue().end());
}

// ... with each case named after its chip.
inline std::string chip_case_name(const testing::TestParamInfo<kvxsim::ChipModel>& info) {
    return test_name(info.param.name);
}

// The same for cases given by the chip's name alone.
inline std::string chip_name_case(const testing::TestParamInfo<const char*>& info) {
    return test_name(info.param);
}

}  // namespace kvxtest

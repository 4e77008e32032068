// Names for the cases of a parameterised test, so that each row of a table
// has its own readable name in CTest rather than a number.
#pragma once

#include <string>
#include <string_view>

namespace kvxtest {

// `label` with every character other than a letter or digit made '_', which
// GoogleTest accepts in a case name: "SST 39SF010A" gives "SST_39SF010A".
std::string test_name(std::string_view label);

}  // namespace kvxtest

// Names for the cases of a parameterised test, so that each row of a table
// has its own readable name in CTest rather than a number.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kvxtest {

// `label` with every character other than a letter or digit made '_', which
// GoogleTest accepts in a case name: "SST 39SF010A" gives "SST_39SF010A".
std::string test_name(std::string_view label);

// The type of a table's cases, from a pointer to one of their fields.
template <typename Field>
struct CaseOf;
template <typename Case, typename Text>
struct CaseOf<Text Case::*> {
    using type = Case;
};

// The name generator of a table of cases, naming each after one of its
// fields: INSTANTIATE_TEST_SUITE_P(Table, Suite, testing::ValuesIn(CASES),
// kvxtest::case_name<&Case::name>).
template <auto field>
std::string case_name(const testing::TestParamInfo<typename CaseOf<decltype(field)>::type>& info) {
    return test_name(info.param.*field);
}

}  // namespace kvxtest

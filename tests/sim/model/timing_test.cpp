// Timing names: the scenario, the launcher's --timing and the summary all
// read them through parse_timing, and only the exact names are timings.
#include "sim/model/timing.h"
#include "support/test_name.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

using kvxsim::Timing;

class TimingName : public testing::TestWithParam<std::pair<Timing, std::string_view>> {};

TEST_P(TimingName, NamesItsTimingBothWays) {
    const auto [timing, name] = GetParam();
    EXPECT_EQ(kvxsim::timing_name(timing), name);
    EXPECT_EQ(kvxsim::parse_timing(name), timing);
}

INSTANTIATE_TEST_SUITE_P(Timings, TimingName,
                         testing::Values(std::pair{Timing::Counted, "counted"},
                                         std::pair{Timing::Real, "real"},
                                         std::pair{Timing::Datasheet, "datasheet"}),
                         [](const auto& info) { return kvxtest::test_name(info.param.second); });

class NotATimingName : public testing::TestWithParam<std::string_view> {};

TEST_P(NotATimingName, IsNoTiming) {
    EXPECT_FALSE(kvxsim::parse_timing(GetParam()));
}

// Near misses: other case, surrounding blanks, prefixes and extensions.
INSTANTIATE_TEST_SUITE_P(Texts, NotATimingName,
                         testing::Values("", "Counted", "REAL", " real", "datasheet ", "data",
                                         "counteds", "?"));

}  // namespace

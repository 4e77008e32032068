// The simulated clock of datasheet timing as a program sees it through
// libkvxsim.so: the client's clocks, sleeps and driver requests, run with
// the library preloaded. Under datasheet timing every figure is exact, as
// nothing waits; under the other timings the calls reach libc.
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The time clients of this build: the classic time calls, and on a 32-bit
// target the __*64 ones of a program built with 64-bit time_t.
std::vector<std::string> time_clients() {
    std::vector<std::string> clients{KVXSIM_CLIENT};
#ifdef KVXSIM_CLIENT_TIME64
    clients.emplace_back(KVXSIM_CLIENT_TIME64);
#endif
    return clients;
}

kvxtest::RunResult time_client(const kvxtest::SimSandbox& sim, const std::string& program,
                               std::vector<std::string> steps) {
    steps.insert(steps.begin(), {program, "time", "/proc/scsi/kvx514/0"});
    return sim.run(steps);
}

// Sleeps of every kind move the clock on by exactly their length and
// return at once; a deadline already passed does not move it back; a
// request takes 5 us. All clocks move together.
TEST(SimulatedClock, SleepsAndRequestsMoveItExactly) {
    const kvxtest::SimSandbox sim({{"timing", "datasheet"}});
    for (const std::string& program : time_clients()) {
        SCOPED_TRACE(program);
        const kvxtest::RunResult r = time_client(sim, program,
                                                 {"clock:1",
                                                  "nanosleep:2000000000",
                                                  "clock:1",
                                                  "usleep:1500000",
                                                  "clock:1",
                                                  "v",
                                                  "clock:1",
                                                  "sleep-until:1:10000000000",
                                                  "clock:1",
                                                  "sleep-until:1:5000000000",
                                                  "clock:1",
                                                  "sleep-for:0:1000000000",
                                                  "clock:1",
                                                  "sleep-until:0:12000000000",
                                                  "clock:1",
                                                  "sleep:2",
                                                  "sleep-for:7:500000000",
                                                  "timeofday",
                                                  "time",
                                                  "bad-nanosleep",
                                                  "sleep-for:3:1000",
                                                  "clock:1"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "clock:1 0\n"
                  "nanosleep ok\n"
                  "clock:1 2000000000\n"
                  "usleep ok\n"
                  "clock:1 3500000000\n"
                  "v ok\n"
                  "clock:1 3500005000\n"
                  "sleep-until ok\n"
                  "clock:1 10000000000\n"
                  "sleep-until ok\n"
                  "clock:1 10000000000\n"
                  "sleep-for ok\n"
                  "clock:1 11000000000\n"
                  "sleep-until ok\n"
                  "clock:1 12000000000\n"
                  "sleep 0\n"
                  "sleep-for ok\n"
                  "timeofday 14500000\n"
                  "time agrees\n"
                  "bad-nanosleep EINVAL\n"
                  "sleep-for EINVAL\n"
                  "clock:1 14500000000\n");
    }
}

// Every clock the system can read moves with the simulated one, the
// process's and thread's CPU time included (a polling tool is never idle).
TEST(SimulatedClock, EveryClockFollowsIt) {
    const kvxtest::SimSandbox sim({{"timing", "datasheet"}});
    for (const std::string& program : time_clients()) {
        SCOPED_TRACE(program);
        const kvxtest::RunResult r = time_client(sim, program, {"usleep:250", "clocks"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::istringstream words(r.out);
        std::string word;
        words >> word >> word >> word;
        ASSERT_EQ(word, "clocks") << r.out;
        for (int id = 0; words >> word; ++id) {
            SCOPED_TRACE(id);
            // The alarm clocks and the unused id 10 may be missing here.
            if (word != "-" || (id != 8 && id != 9 && id != 10)) {
                EXPECT_EQ(word, "250000");
            }
        }
    }
}

// Under the other timings (and without a sandbox) the clocks are the
// system's: a sleep really waits, a request takes no fixed time.
TEST(SimulatedClock, OnlyDatasheetTimingHasIt) {
    const kvxtest::SimSandbox sim({{"timing", "counted"}});
    const kvxtest::RunResult r =
        time_client(sim, KVXSIM_CLIENT, {"nanosleep:20000000", "clock:1", "v", "v", "clock:1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    long long slept = 0;
    long long after_requests = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "nanosleep ok\nclock:1 %lld\nv ok\nv ok\nclock:1 %lld\n",
                          &slept, &after_requests),
              2)
        << r.out;
    EXPECT_GE(slept, 20'000'000) << "a real sleep lasts at least what was asked";
    EXPECT_NE(after_requests - slept, 10'000) << "requests take no simulated time here";
}

// A program linked to the library (as the test programs are) gets the same
// clock while a datasheet sandbox is active in it, and the system's again
// once it is not.
TEST(SimulatedClock, LinkedProgramsHaveItWhileTheSandboxIsActive) {
    const auto monotonic = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    };
    const kvxtest::SimSandbox sim({{"timing", "datasheet"}});
    sim.activate();
    const long long before = monotonic();
    ::usleep(3'000'000);
    const long long after = monotonic();
    sim.deactivate();
    EXPECT_EQ(after - before, 3'000'000'000);

    const long long real_before = monotonic();
    ::usleep(1'000);
    EXPECT_GE(monotonic() - real_before, 1'000'000);
}

}  // namespace

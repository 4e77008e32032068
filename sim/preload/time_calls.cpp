// libkvxsim.so's time calls: under datasheet timing the program's clocks
// and sleeps are the simulated clock's (see virtual_clock.h), so that its
// time-outs and pauses agree with the time the chips are given. Without an
// active sandbox, or under another timing, every call goes to libc as is.
//
// A 32-bit program built with 64-bit time_t calls the __*64 variants
// instead of the classic names; libstdc++ and older programs call the
// classic ones. Both are here.
#include "sim/preload/preload_clock.h"
#include "sim/preload/real_libc.h"

#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <ctime>

// Built with 64-bit time_t on a 32-bit target, the classic names below would
// become the __*64 ones, and programs calling the classic names would pass
// us by.
#ifdef __USE_TIME_BITS64
#error "libkvxsim.so must be built with the target's default time_t"
#endif

namespace {

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

template <typename Timespec>
void put_ns(std::int64_t ns, Timespec& ts) {
    ts.tv_sec = static_cast<decltype(ts.tv_sec)>(ns / NS_PER_SECOND);
    ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(ns % NS_PER_SECOND);
}

// A duration or deadline as the kernel accepts it: no negative seconds,
// nanoseconds below one second.
template <typename Timespec>
bool valid(const Timespec& ts) {
    return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < NS_PER_SECOND;
}

template <typename Timespec>
std::int64_t ns_of(const Timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

// The simulated reading of `id` into `ts`; false if the real clock must answer.
template <typename Timespec>
bool simulated_time(clockid_t id, Timespec* ts) {
    kvxsim::VirtualClock* clock = kvxsim::sandbox_clock();
    if (clock == nullptr || ts == nullptr)
        return false;
    const auto now = clock->now(id);
    if (!now)
        return false;
    put_ns(*now, *ts);
    return true;
}

// CLOCK_REALTIME in microseconds, for gettimeofday.
template <typename Timeval>
bool simulated_timeofday(Timeval* tv) {
    kvxsim::VirtualClock* clock = kvxsim::sandbox_clock();
    if (clock == nullptr || tv == nullptr)
        return false;
    const std::int64_t us = clock->now(CLOCK_REALTIME).value_or(0) / 1000;
    tv->tv_sec = static_cast<decltype(tv->tv_sec)>(us / 1'000'000);
    tv->tv_usec = static_cast<decltype(tv->tv_usec)>(us % 1'000'000);
    return true;
}

// A relative sleep: -1 if the real call must make it, else 0 or EINVAL.
template <typename Timespec>
int simulated_sleep(const Timespec* duration) {
    kvxsim::VirtualClock* clock = kvxsim::sandbox_clock();
    if (clock == nullptr || duration == nullptr)
        return -1;
    if (!valid(*duration))
        return EINVAL;
    clock->sleep_for(static_cast<std::uint64_t>(ns_of(*duration)));
    return 0;
}

// clock_nanosleep's sleep; -1 if the real call must make it.
template <typename Timespec>
int simulated_clock_sleep(clockid_t id, int flags, const Timespec* request) {
    kvxsim::VirtualClock* clock = kvxsim::sandbox_clock();
    if (clock == nullptr || request == nullptr || !clock->can_sleep_on(id))
        return -1;
    if (!valid(*request))
        return EINVAL;
    if ((flags & TIMER_ABSTIME) != 0) {
        clock->sleep_until(id, ns_of(*request));
    } else {
        clock->sleep_for(static_cast<std::uint64_t>(ns_of(*request)));
    }
    return 0;
}

// libc's way of reporting a nanosleep result.
int errno_result(int error) {
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

}  // namespace

// These definitions replace libc's by name, reserved ones included.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier)
extern "C" {

int clock_gettime(clockid_t id, timespec* ts) noexcept {
    if (simulated_time(id, ts))
        return 0;
    return REAL(clock_gettime)(id, ts);
}

int gettimeofday(timeval* tv, void* tz) noexcept {
    if (kvxsim::sandbox_clock() == nullptr)
        return REAL(gettimeofday)(tv, tz);
    if (tz != nullptr) {
        timeval ignored{};
        REAL(gettimeofday)(&ignored, tz);  // the time zone stays the system's
    }
    simulated_timeofday(tv);
    return 0;
}

time_t time(time_t* where) noexcept {
    timespec now{};
    if (!simulated_time(CLOCK_REALTIME, &now))
        return REAL(time)(where);
    if (where != nullptr)
        *where = now.tv_sec;
    return now.tv_sec;
}

int nanosleep(const timespec* duration, timespec* remaining) {
    const int simulated = simulated_sleep(duration);
    if (simulated < 0)
        return REAL(nanosleep)(duration, remaining);
    return errno_result(simulated);
}

int clock_nanosleep(clockid_t id, int flags, const timespec* request, timespec* remaining) {
    const int simulated = simulated_clock_sleep(id, flags, request);
    if (simulated < 0)
        return REAL(clock_nanosleep)(id, flags, request, remaining);
    return simulated;
}

int usleep(useconds_t us) {
    kvxsim::VirtualClock* clock = kvxsim::sandbox_clock();
    if (clock == nullptr)
        return REAL(usleep)(us);
    clock->sleep_for(std::uint64_t{us} * 1000);
    return 0;
}

unsigned sleep(unsigned seconds) {
    kvxsim::VirtualClock* clock = kvxsim::sandbox_clock();
    if (clock == nullptr)
        return REAL(sleep)(seconds);
    clock->sleep_for(std::uint64_t{seconds} * NS_PER_SECOND);
    return 0;
}

#if __TIMESIZE == 32
// The 64-bit time entries of a 32-bit libc, with its layouts: 64-bit
// seconds, 32-bit nanoseconds and padding; 64-bit microseconds.
struct Timespec64 {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t padding;
};
struct Timeval64 {
    std::int64_t tv_sec;
    std::int64_t tv_usec;
};

int __clock_gettime64(clockid_t id, Timespec64* ts);
int __gettimeofday64(Timeval64* tv, void* tz);
std::int64_t __time64(std::int64_t* where);
int __nanosleep64(const Timespec64* duration, Timespec64* remaining);
int __clock_nanosleep_time64(clockid_t id, int flags, const Timespec64* request,
                             Timespec64* remaining);

int __clock_gettime64(clockid_t id, Timespec64* ts) {
    if (simulated_time(id, ts))
        return 0;
    return REAL(__clock_gettime64)(id, ts);
}

int __gettimeofday64(Timeval64* tv, void* tz) {
    if (kvxsim::sandbox_clock() == nullptr)
        return REAL(__gettimeofday64)(tv, tz);
    if (tz != nullptr) {
        Timeval64 ignored{};
        REAL(__gettimeofday64)(&ignored, tz);
    }
    simulated_timeofday(tv);
    return 0;
}

std::int64_t __time64(std::int64_t* where) {
    Timespec64 now{};
    if (!simulated_time(CLOCK_REALTIME, &now))
        return REAL(__time64)(where);
    if (where != nullptr)
        *where = now.tv_sec;
    return now.tv_sec;
}

int __nanosleep64(const Timespec64* duration, Timespec64* remaining) {
    const int simulated = simulated_sleep(duration);
    if (simulated < 0)
        return REAL(__nanosleep64)(duration, remaining);
    return errno_result(simulated);
}

int __clock_nanosleep_time64(clockid_t id, int flags, const Timespec64* request,
                             Timespec64* remaining) {
    const int simulated = simulated_clock_sleep(id, flags, request);
    if (simulated < 0)
        return REAL(__clock_nanosleep_time64)(id, flags, request, remaining);
    return simulated;
}
#endif

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier)

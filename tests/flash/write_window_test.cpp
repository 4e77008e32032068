// Which held signals the write window reports when it closes, in this
// process: a report ends the run by that signal, so a wrong one either
// kills a run that should go on or lets one go on that was interrupted.
#include "flash/write_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <ostream>

#include "support/test_name.h"

namespace {

// Drops every signal left pending, then puts the signal mask and the
// actions back as they were.
void drop_pending_signals(const sigset_t& mask) {
    sigset_t set;
    sigpending(&set);
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&set, number) == 1) {
            std::signal(number, SIG_IGN);
        }
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&set, number) == 1) {
            std::signal(number, SIG_DFL);
        }
    }
}

class WriteWindow : public testing::Test {
protected:
    void SetUp() override { sigprocmask(SIG_SETMASK, nullptr, &mask_); }
    void TearDown() override {
        close_write_window();
        drop_pending_signals(mask_);
    }

    static bool pending(int number) {
        sigset_t set;
        sigpending(&set);
        return sigismember(&set, number) == 1;
    }

    sigset_t mask_{};
};

TEST_F(WriteWindow, SignalArrivingInsideIsHeldAndReported) {
    open_write_window();
    std::raise(SIGUSR1);  // would end this test program if it were delivered
    EXPECT_EQ(close_write_window(), SIGUSR1);
    EXPECT_TRUE(pending(SIGUSR1)) << "still held, for the caller to report first";
}

TEST_F(WriteWindow, QuietWindowReportsNothing) {
    open_write_window();
    open_write_window();  // opening again changes nothing
    EXPECT_EQ(close_write_window(), 0);
    EXPECT_EQ(close_write_window(), 0) << "a closed window has nothing to report";
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGINT), 0) << "the signals act again";
}

// Asked in the middle (a backup between two chunks), the window tells of a
// held signal and keeps holding it, and all others.
TEST_F(WriteWindow, PendingSignalIsToldWithoutClosingTheWindow) {
    EXPECT_EQ(held_signal_pending(), 0) << "no window is open";
    open_write_window();
    EXPECT_EQ(held_signal_pending(), 0);
    std::raise(SIGUSR2);
    EXPECT_EQ(held_signal_pending(), SIGUSR2);
    std::raise(SIGUSR1);  // still held: it would end this test program
    EXPECT_EQ(held_signal_pending(), SIGUSR1) << "in the order they are acted on";
    EXPECT_EQ(close_write_window(), SIGUSR1);
    EXPECT_EQ(held_signal_pending(), 0) << "the window is closed";
}

// nohup's SIGHUP: ignored by the caller, dropped when it is let through.
TEST_F(WriteWindow, IgnoredSignalIsNoInterruption) {
    std::signal(SIGUSR2, SIG_IGN);
    open_write_window();
    std::raise(SIGUSR2);
    EXPECT_EQ(close_write_window(), 0);
    EXPECT_FALSE(pending(SIGUSR2));
}

// A signal the caller had blocked before the run did not arrive in the
// window, and stays blocked and pending as the caller wants it.
TEST_F(WriteWindow, SignalBlockedBeforehandIsNotReported) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    open_write_window();
    std::raise(SIGUSR1);
    EXPECT_EQ(close_write_window(), 0);
    EXPECT_TRUE(pending(SIGUSR1));
}

// Every signal that would end the process is held and reported, whatever
// its kind: those ignored by default are held but no interruption. (Not
// the last two real-time signals: an emulator may not carry them.)
struct RaisedSignal {
    const char* name;
    int number;
    bool reported;
};

void PrintTo(const RaisedSignal& s, std::ostream* os) {
    *os << s.name;
}

const RaisedSignal RAISED[] = {
    {"SIGXCPU", SIGXCPU, true},
    {"SIGXFSZ", SIGXFSZ, true},
    {"SIGVTALRM", SIGVTALRM, true},
    {"SIGPROF", SIGPROF, true},
    {"SIGIO", SIGIO, true},
    {"SIGPWR", SIGPWR, true},
    {"SIGSYS", SIGSYS, true},
    {"SIGSTKFLT", SIGSTKFLT, true},
    {"SIGTRAP", SIGTRAP, true},
    {"SIGABRT", SIGABRT, true},
    {"SIGPIPE", SIGPIPE, true},
    {"SIGRTMIN", SIGRTMIN, true},
    {"SIGRTMAX-2", SIGRTMAX - 2, true},
    {"SIGCHLD", SIGCHLD, false},
    {"SIGWINCH", SIGWINCH, false},
    {"SIGURG", SIGURG, false},
};

class WriteWindowSignal : public WriteWindow, public testing::WithParamInterface<RaisedSignal> {};

TEST_P(WriteWindowSignal, HeldAndReportedIfItWouldEndTheProcess) {
    const RaisedSignal& s = GetParam();
    open_write_window();
    std::raise(s.number);
    EXPECT_TRUE(pending(s.number)) << "held";
    EXPECT_EQ(close_write_window(), s.reported ? s.number : 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteWindowSignal, testing::ValuesIn(RAISED),
                         kvxtest::case_name<&RaisedSignal::name>);

// A fault of the process's own instructions must act at once: holding it
// would leave the instruction faulting again.
TEST_F(WriteWindow, FaultSignalsAreNotHeld) {
    open_write_window();
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        EXPECT_EQ(sigismember(&now, number), 0) << number;
    }
    EXPECT_EQ(sigismember(&now, SIGTERM), 1);
}

// The usual ones come first when several arrived, whatever their numbers.
TEST_F(WriteWindow, UsualSignalsAreReportedFirst) {
    open_write_window();
    std::raise(SIGRTMIN);
    std::raise(SIGXCPU);
    std::raise(SIGTERM);
    EXPECT_EQ(close_write_window(), SIGTERM);
}

// The window's end is the interrupted run's end: the process dies by the
// signal that arrived, as the shell must see it.
TEST(WriteWindowDeath, EndsBySignal) {
    EXPECT_EXIT(
        {
            open_write_window();
            std::raise(SIGTERM);
            const int number = close_write_window();
            if (number != 0) {
                end_by_signal(number);
            }
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

}  // namespace

// Which held signals the write window reports when it closes, in this
// process: a report ends the run by that signal, so a wrong one either
// kills a run that should go on or lets one go on that was interrupted.
#include "flash/write_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>

namespace {

// Puts the signal mask and SIGUSR1/SIGUSR2 back as they were, dropping
// whatever a test left pending.
class WriteWindow : public testing::Test {
protected:
    void SetUp() override { sigprocmask(SIG_SETMASK, nullptr, &mask_); }
    void TearDown() override {
        std::signal(SIGUSR1, SIG_IGN);
        std::signal(SIGUSR2, SIG_IGN);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
        std::signal(SIGUSR1, SIG_DFL);
        std::signal(SIGUSR2, SIG_DFL);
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

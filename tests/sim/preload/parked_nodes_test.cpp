// The bookkeeping of node descriptors kept open between requests: a kept
// descriptor must only ever come back for the very open it stands for, and
// never once the program or the simulator has let it go.
#include "sim/preload/parked_nodes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// The flags are part of what a kept descriptor is matched on: one opened with RW does not come
// back for O_RDWR alone, as the first test shows. Tests must therefore pass the same value to
// opened() and take().
constexpr int RW = O_RDWR | O_CLOEXEC;
// No test here opens this path. The paths and the descriptor numbers are made up and only passed
// to ParkedNodes.
const char* const NODE = "/tmp/sandbox/proc/scsi/kvx514/0";

TEST(ParkedNodes, ClosedNodeComesBackForTheSameOpenOnly) {
    kvxsim::ParkedNodes parked;
    EXPECT_EQ(parked.take(NODE, RW), -1) << "nothing kept yet";
    parked.opened(3, NODE, RW);
    EXPECT_EQ(parked.take(NODE, RW), -1) << "still held by the program";
    EXPECT_FALSE(parked.is_idle(3));
    ASSERT_TRUE(parked.park(3));
    EXPECT_TRUE(parked.is_idle(3));
    EXPECT_EQ(parked.take(NODE, O_RDWR), -1) << "other flags";
    EXPECT_EQ(parked.take("/tmp/sandbox/proc/scsi/kvx514/1", RW), -1) << "other node";
    EXPECT_EQ(parked.take(NODE, RW), 3);
    EXPECT_FALSE(parked.is_idle(3));
    EXPECT_EQ(parked.take(NODE, RW), -1) << "handed out once at a time";
    EXPECT_TRUE(parked.park(3));
    EXPECT_FALSE(parked.park(3)) << "a second close is not a park";
}

TEST(ParkedNodes, OpensThatAskTheKernelForMoreAreNeverKept) {
    for (const int flags :
         {RW | O_CREAT, RW | O_TRUNC, RW | O_EXCL | O_CREAT, O_PATH, O_RDONLY | O_DIRECTORY}) {
        SCOPED_TRACE(flags);
        kvxsim::ParkedNodes parked;
        parked.opened(3, NODE, flags);
        EXPECT_FALSE(parked.park(3));
        // Asking with the very flags of the open rules out a flag mismatch as the reason for the
        // -1.
        EXPECT_EQ(parked.take(NODE, flags), -1);
    }
}

TEST(ParkedNodes, ForgottenDescriptorsDoNotComeBack) {
    kvxsim::ParkedNodes parked;
    parked.opened(3, NODE, RW);
    EXPECT_FALSE(parked.forget(3)) << "in use: the program closes it itself";
    // Forgetting drops the record even of a descriptor in use, so its later close is no longer a
    // park.
    EXPECT_FALSE(parked.park(3));
    parked.opened(4, NODE, RW);
    ASSERT_TRUE(parked.park(4));
    EXPECT_TRUE(parked.forget(4)) << "idle: the caller closes it";
    EXPECT_EQ(parked.take(NODE, RW), -1);
    EXPECT_FALSE(parked.is_idle(4));

    // A range closed by the kernel: only the descriptors inside it go.
    parked.opened(5, NODE, RW);
    parked.opened(9, "/tmp/sandbox/proc/scsi/kvx514/1", RW);
    ASSERT_TRUE(parked.park(5));
    ASSERT_TRUE(parked.park(9));
    // Both ends of the range count: 9 is its last number and goes, while 5 lies just below it and
    // stays idle.
    parked.forget_range(6, 9);
    EXPECT_TRUE(parked.is_idle(5));
    EXPECT_FALSE(parked.is_idle(9));
}

TEST(ParkedNodes, ReleaseClosesOnlyWhatTheProgramHasClosed) {
    kvxsim::ParkedNodes parked;
    parked.opened(3, NODE, RW);
    parked.opened(4, "/tmp/sandbox/proc/scsi/kvx514/1", RW);
    ASSERT_TRUE(parked.park(4));
    std::vector<int> closed;
    // The callback gets each idle descriptor to close; here it only notes the number.
    parked.release_all([&](int fd) { closed.push_back(fd); });
    EXPECT_EQ(closed, std::vector<int>{4});
    EXPECT_FALSE(parked.park(3)) << "forgotten, though still the program's";
    EXPECT_EQ(parked.take("/tmp/sandbox/proc/scsi/kvx514/1", RW), -1);
}

TEST(ParkedNodes, KeepsAFewNodesAndNoPathItCannotHold) {
    kvxsim::ParkedNodes parked;
    // Opens one node more than there are slots, each under its own path, so the last one finds no
    // room.
    for (int fd = 3; fd < 3 + kvxsim::ParkedNodes::SLOTS + 1; ++fd) {
        parked.opened(fd, (std::string(NODE) + std::to_string(fd)).c_str(), RW);
    }
    for (int fd = 3; fd < 3 + kvxsim::ParkedNodes::SLOTS; ++fd)
        EXPECT_TRUE(parked.park(fd)) << fd;
    EXPECT_FALSE(parked.park(3 + kvxsim::ParkedNodes::SLOTS)) << "no slot left";

    kvxsim::ParkedNodes other;
    // PATH_MAX characters need one more byte for the terminating null, so this path just exceeds a
    // PATH_MAX buffer. A fresh object keeps a full table from being the cause.
    const std::string long_path(PATH_MAX, 'a');
    other.opened(3, long_path.c_str(), RW);
    EXPECT_FALSE(other.park(3));
}

}  // namespace

// libkvxsim.so: stands in for the controller's kernel driver inside the
// process that uses it. It redirects the driver's paths into the sandbox
// named by KVXSIM_ROOT (redirection.cpp), recognises descriptors opened on
// a driver node, and hands every write() on such a descriptor to the
// simulated driver (simulator_state.cpp). Every libc entry a C++ program
// may use to reach those paths is interposed: the descriptor calls here,
// the calls that only take a path in path_calls.cpp, the directory calls in
// directory_listings.cpp and, under datasheet timing, the time calls in
// time_calls.cpp. Everything else goes straight to the real libc.
#include "sim/preload/directory_listings.h"
#include "sim/preload/kvxsim.h"
#include "sim/preload/parked_nodes.h"
#include "sim/preload/real_libc.h"
#include "sim/preload/redirection.h"
#include "sim/preload/simulator_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <iterator>

namespace {

using kvxsim::PathBuffer;
using kvxsim::redirect;
using kvxsim::redirected;

// Descriptors opened on a driver node.
constexpr int MAX_NODE_FD = 4096;
bool node_fd[MAX_NODE_FD];
int open_nodes = 0;
kvxsim::ParkedNodes parked;

bool is_node(int fd) {
    return fd >= 0 && fd < MAX_NODE_FD && node_fd[fd];
}

void register_node(int fd) {
    const int saved = errno;
    kvxsim::sandbox_driver().node_opened(fd, open_nodes > 0);
    errno = saved;
    node_fd[fd] = true;
    ++open_nodes;
}

void unregister_node(int fd) {
    node_fd[fd] = false;
    --open_nodes;
    const int saved = errno;
    kvxsim::sandbox_driver().node_closed(fd);
    errno = saved;
}

// An open of a node the program has opened and closed before, answered
// with the parked descriptor; -1 when the kernel must be asked.
int reopen_parked(const char* original, const char* used, int flags) {
    if (!redirected(original, used))
        return -1;
    const int fd = parked.take(used, flags);
    if (fd >= 0)
        register_node(fd);
    return fd;
}

// Is the descriptor a regular file? An open for writing cannot succeed on a
// directory, and the sandbox holds nothing but directories and regular
// files, so only read-only opens need the kernel's answer.
bool is_regular(int fd, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0)
        return true;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A node is a regular file inside a driver directory below /proc/scsi.
// Paths that name their file plainly are recognised from the text, the
// others from the descriptor's link in /proc/self/fd. Only the former are
// parked: the others may lead anywhere the next time.
void note_open(int fd, const char* original, const char* used, int flags) {
    if (fd < 0 || fd >= MAX_NODE_FD)
        return;
    const char* plain = original != nullptr ? kvxsim::plain_scsi_relative_path(original) : nullptr;
    char link[PATH_MAX];
    const char* relative = plain != nullptr ? plain : kvxsim::scsi_relative_path(fd, link);
    if (relative == nullptr || std::strchr(relative, '/') == nullptr || !is_regular(fd, flags))
        return;
    register_node(fd);
    if (plain != nullptr)
        parked.opened(fd, used, flags);
}

// Only opens that may have reached the sandbox need a look. A path opened
// relative to a directory descriptor is judged by where it led.
int after_open(int fd, const char* original, const char* used, int flags, bool relative_to_dir) {
    if (fd < 0 || kvxsim::sandbox_root() == nullptr)
        return fd;
    if (relative_to_dir) {
        note_open(fd, nullptr, nullptr, flags);
    } else if (redirected(original, used)) {
        note_open(fd, original, used, flags);
    }
    return fd;
}

// The program changes the file system: a node it removes, renames or
// locks away must not stay reachable through a kept descriptor.
void release_parked() {
    parked.release_all([](int fd) { REAL(close)(fd); });
}

// A parked descriptor is closed as far as the program knows.
int closed_descriptor() {
    errno = EBADF;
    return -1;
}

bool relative_at(int dirfd, const char* path) {
    return dirfd != AT_FDCWD && path != nullptr && path[0] != '/';
}

bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The body of open, open64, openat and openat64: the mode argument is
// there only when the flags create a file, a node opened and closed before
// is answered with its parked descriptor, and whatever libc's call opens
// (`open_used` with the redirected path) is looked at.
template <typename OpenUsed>
int open_in_sandbox(const char* path, int flags, bool relative_to_dir, va_list args,
                    OpenUsed open_used) {
    const mode_t mode = needs_mode(flags) ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
    PathBuffer b;
    const char* used = redirect(path, b);
    if (const int fd = reopen_parked(path, used, flags); fd >= 0)
        return fd;
    return after_open(open_used(used, mode), path, used, flags, relative_to_dir);
}

}  // namespace

// --- interposed entries ------------------------------------------------

// These definitions replace libc's by name, reserved ones included; their
// parameter names are ours.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier)
extern "C" {

void kvxsim_reload(void) {
    release_parked();
    kvxsim::drop_driver();
    kvxsim::drop_clock();
    std::fill(std::begin(node_fd), std::end(node_fd), false);
    open_nodes = 0;
    kvxsim::forget_all_listings();
}

void kvxsim_flush_trace(void) {
    if (kvxsim::SimDriver* driver = kvxsim::existing_driver())
        driver->flush_trace();
}

__attribute__((destructor)) static void kvxsim_finish() {
    // Complete what the chips still hold (a page load waiting for its
    // timer) so that the ROM file ends up as the chip would. The simulated
    // clock stays: whatever runs after us must not see time go back.
    kvxsim::drop_driver();
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_in_sandbox(path, flags, false, args, [&](const char* used, mode_t mode) {
        return REAL(open)(used, flags, mode);
    });
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_in_sandbox(path, flags, false, args, [&](const char* used, mode_t mode) {
        return REAL(open64)(used, flags, mode);
    });
    va_end(args);
    return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_in_sandbox(
        path, flags, relative_at(dirfd, path), args,
        [&](const char* used, mode_t mode) { return REAL(openat)(dirfd, used, flags, mode); });
    va_end(args);
    return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_in_sandbox(
        path, flags, relative_at(dirfd, path), args,
        [&](const char* used, mode_t mode) { return REAL(openat64)(dirfd, used, flags, mode); });
    va_end(args);
    return fd;
}

// Fortified callers reach these instead of open/openat.
int __open_2(const char* path, int flags) {
    return open(path, flags);
}
int __open64_2(const char* path, int flags) {
    return open64(path, flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
    return openat(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
    return openat64(dirfd, path, flags);
}

int creat(const char* path, mode_t mode) {
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
    return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (is_node(fd))
        return kvxsim::sandbox_driver().handle_write(buffer, size);
    if (parked.is_idle(fd))
        return closed_descriptor();
    return REAL(write)(fd, buffer, size);
}

int close(int fd) {
    if (is_node(fd)) {
        unregister_node(fd);
        if (parked.park(fd))
            return 0;
        parked.forget(fd);
    } else if (parked.is_idle(fd)) {
        return closed_descriptor();
    }
    return REAL(close)(fd);
}

// A program may give a number it has closed to another file; a parked
// descriptor under that number is then let go (the kernel closes it).
int dup2(int old_fd, int new_fd) noexcept {
    if (old_fd != new_fd)
        parked.forget(new_fd);
    return REAL(dup2)(old_fd, new_fd);
}

int dup3(int old_fd, int new_fd, int flags) noexcept {
    parked.forget(new_fd);
    return REAL(dup3)(old_fd, new_fd, flags);
}

int close_range(unsigned first, unsigned last, int flags) noexcept {
    parked.forget_range(first, last);
    return REAL(close_range)(first, last, flags);
}

void closefrom(int lowest) noexcept {
    parked.forget_range(static_cast<unsigned>(std::max(lowest, 0)), UINT_MAX);
    REAL(closefrom)(lowest);
}

// Changes to the file system let the kept node descriptors go first.
// `params` and `args` are a parameter list and an argument list with their
// parentheses, which no further pair may enclose.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KVXSIM_RELEASING(ret, name, params, args) \
    ret name params noexcept {                    \
        release_parked();                         \
        return REAL(name) args;                   \
    }
// NOLINTEND(bugprone-macro-parentheses)
KVXSIM_RELEASING(int, unlink, (const char* path), (path))
KVXSIM_RELEASING(int, unlinkat, (int dirfd, const char* path, int flags), (dirfd, path, flags))
KVXSIM_RELEASING(int, rmdir, (const char* path), (path))
KVXSIM_RELEASING(int, remove, (const char* path), (path))
KVXSIM_RELEASING(int, rename, (const char* from, const char* to), (from, to))
KVXSIM_RELEASING(int, renameat, (int from_dir, const char* from, int to_dir, const char* to),
                 (from_dir, from, to_dir, to))
KVXSIM_RELEASING(int, renameat2,
                 (int from_dir, const char* from, int to_dir, const char* to, unsigned flags),
                 (from_dir, from, to_dir, to, flags))
KVXSIM_RELEASING(int, chmod, (const char* path, mode_t mode), (path, mode))
KVXSIM_RELEASING(int, fchmodat, (int dirfd, const char* path, mode_t mode, int flags),
                 (dirfd, path, mode, flags))
KVXSIM_RELEASING(int, chown, (const char* path, uid_t owner, gid_t group), (path, owner, group))
KVXSIM_RELEASING(int, lchown, (const char* path, uid_t owner, gid_t group), (path, owner, group))
KVXSIM_RELEASING(int, fchownat, (int dirfd, const char* path, uid_t owner, gid_t group, int flags),
                 (dirfd, path, owner, group, flags))
#undef KVXSIM_RELEASING

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier)

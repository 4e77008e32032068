// libkvxsim.so: stands in for the controller's kernel driver inside the
// process that uses it. It redirects the driver's paths into the sandbox
// named by KVXSIM_ROOT, recognises descriptors opened on a driver node, and
// hands every write() on such a descriptor to the simulated driver. Every
// libc entry a C++ program may use to reach those paths is interposed;
// everything else goes straight to the real libc. The time calls of
// datasheet timing are in time_calls.cpp; the clock they answer from is
// decided here, with the scenario.
#include "sim/driver/sim_driver.h"
#include "sim/preload/kvxsim.h"
#include "sim/preload/parked_nodes.h"
#include "sim/preload/preload_clock.h"
#include "sim/preload/real_libc.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// --- path redirection --------------------------------------------------

const char* sandbox_root() {
    const char* root = std::getenv("KVXSIM_ROOT");
    return root != nullptr && root[0] != '\0' ? root : nullptr;
}

// A buffer for the redirected path of one call.
struct PathBuffer {
    char text[PATH_MAX];
};

bool is_driver_path(const char* path) {
    if (std::strcmp(path, "/etc/kvxcfg") == 0)
        return true;
    return std::strncmp(path, "/proc/scsi", 10) == 0 && (path[10] == '\0' || path[10] == '/');
}

// Returns the path to use for `path`: inside the sandbox for the driver's
// paths, unchanged otherwise.
const char* redirect(const char* path, PathBuffer& buffer) {
    const char* root = sandbox_root();
    if (root == nullptr || path == nullptr || !is_driver_path(path))
        return path;
    // On the path of every simulated request: no formatting.
    const std::size_t root_length = std::strlen(root);
    const std::size_t path_length = std::strlen(path);
    if (root_length + path_length >= sizeof buffer.text)
        return path;
    std::memcpy(buffer.text, root, root_length);
    std::memcpy(buffer.text + root_length, path, path_length + 1);
    return buffer.text;
}

bool redirected(const char* original, const char* used) {
    return original != used;
}

// The canonical form of <root>/proc/scsi/, for recognising descriptors.
const char* canonical_scsi_dir() {
    static char source[PATH_MAX];
    static char canonical[PATH_MAX + 16];
    const char* root = sandbox_root();
    if (root == nullptr)
        return nullptr;
    if (std::strcmp(source, root) != 0 || canonical[0] == '\0') {
        char resolved[PATH_MAX];
        if (::realpath(root, resolved) == nullptr)
            return nullptr;
        std::snprintf(source, sizeof source, "%s", root);
        std::snprintf(canonical, sizeof canonical, "%s/proc/scsi/", resolved);
    }
    return canonical;
}

// The path below <root>/proc/scsi/ of an open descriptor, or null.
const char* scsi_relative_path(int fd, char (&link)[PATH_MAX]) {
    const char* scsi = canonical_scsi_dir();
    if (scsi == nullptr)
        return nullptr;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(proc, link, sizeof link - 1);
    if (n <= 0)
        return nullptr;
    link[n] = '\0';
    const std::size_t prefix = std::strlen(scsi);
    if (std::strncmp(link, scsi, prefix) != 0)
        return nullptr;
    return link + prefix;
}

// --- the simulated driver ----------------------------------------------

kvxsim::Scenario* scenario_state = nullptr;
kvxsim::SimDriver* driver_state = nullptr;

[[noreturn]] void broken_sandbox(const std::string& error) {
    // Nothing sensible can be simulated; say so loudly.
    std::fprintf(stderr, "kvxsim: %s\n", error.c_str());
    std::_Exit(2);
}

// The scenario, read on first use; null with `error` set if it cannot be.
const kvxsim::Scenario* load_scenario(std::string& error) {
    if (scenario_state != nullptr)
        return scenario_state;
    std::optional<kvxsim::Scenario> loaded;
    const char* path = std::getenv("KVXSIM_SCENARIO");
    if (path != nullptr && path[0] != '\0') {
        loaded = kvxsim::load_scenario_file(path, error);
    } else {
        loaded = kvxsim::default_scenario();
    }
    if (!loaded)
        return nullptr;
    scenario_state = new kvxsim::Scenario(std::move(*loaded));
    return scenario_state;
}

const kvxsim::Scenario& scenario() {
    std::string error;
    const kvxsim::Scenario* s = load_scenario(error);
    if (s == nullptr)
        broken_sandbox(error);
    return *s;
}

// --- the simulated clock -----------------------------------------------

kvxsim::VirtualClock* clock_state = nullptr;
bool clock_decided = false;

std::optional<std::int64_t> read_real_clock(clockid_t id) {
    timespec ts{};
    if (REAL(clock_gettime)(id, &ts) != 0)
        return std::nullopt;
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void drop_clock() {
    delete clock_state;
    clock_state = nullptr;
    clock_decided = false;
}

kvxsim::SimDriver& driver() {
    if (driver_state != nullptr)
        return *driver_state;
    std::string error;
    const char* trace = std::getenv("KVXSIM_TRACE");
    const char* summary = std::getenv("KVXSIM_SUMMARY");
    kvxsim::DriverSetup setup;
    setup.trace_path = trace != nullptr ? trace : "";
    setup.summary_path = summary != nullptr ? summary : "";
    const kvxsim::Scenario& s = scenario();
    setup.clock = kvxsim::sandbox_clock();
    driver_state = kvxsim::SimDriver::create(s, sandbox_root(), setup, error).release();
    if (driver_state == nullptr)
        broken_sandbox(error);
    return *driver_state;
}

void drop_state() {
    delete driver_state;
    driver_state = nullptr;
    delete scenario_state;
    scenario_state = nullptr;
}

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
    driver().node_opened(fd, open_nodes > 0);
    errno = saved;
    node_fd[fd] = true;
    ++open_nodes;
}

void unregister_node(int fd) {
    node_fd[fd] = false;
    --open_nodes;
    const int saved = errno;
    driver().node_closed(fd);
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

// The part below /proc/scsi/ of an absolute path that names its file
// directly (no "." or ".." component, no doubled slash), or null. The
// sandbox holds no symbolic links, so such a path is where the descriptor
// really leads, and the kernel need not be asked.
const char* plain_scsi_relative_path(const char* path) {
    constexpr char PREFIX[] = "/proc/scsi/";
    if (std::strncmp(path, PREFIX, sizeof PREFIX - 1) != 0)
        return nullptr;
    const char* relative = path + sizeof PREFIX - 1;
    for (const char* part = relative;;) {
        const char* end = std::strchr(part, '/');
        const std::size_t length =
            end == nullptr ? std::strlen(part) : static_cast<std::size_t>(end - part);
        if (length == 0 || (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.'))))
            return nullptr;
        if (end == nullptr)
            return relative;
        part = end + 1;
    }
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
    const char* plain = original != nullptr ? plain_scsi_relative_path(original) : nullptr;
    char link[PATH_MAX];
    const char* relative = plain != nullptr ? plain : scsi_relative_path(fd, link);
    if (relative == nullptr || std::strchr(relative, '/') == nullptr || !is_regular(fd, flags))
        return;
    register_node(fd);
    if (plain != nullptr)
        parked.opened(fd, used, flags);
}

// Only opens that may have reached the sandbox need a look. A path opened
// relative to a directory descriptor is judged by where it led.
int after_open(int fd, const char* original, const char* used, int flags, bool relative_to_dir) {
    if (fd < 0 || sandbox_root() == nullptr)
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

// --- ordered listings of driver directories ----------------------------

// The driver directories list their entries in the scenario's order, not
// the file system's.
struct Listing {
    DIR* dir = nullptr;
    struct Entry {
        std::uint64_t ino;
        unsigned char type;
        std::string name;
    };
    std::vector<Entry> entries;
    std::size_t next = 0;
    dirent out{};
    dirent64 out64{};
};
constexpr int MAX_LISTINGS = 16;
Listing* listings[MAX_LISTINGS];

void forget_listing(DIR* dir) {
    for (Listing*& l : listings) {
        if (l != nullptr && l->dir == dir) {
            delete l;
            l = nullptr;
        }
    }
}

DIR* after_opendir(DIR* dir) {
    if (dir == nullptr || sandbox_root() == nullptr)
        return dir;
    char link[PATH_MAX];
    const char* relative = scsi_relative_path(::dirfd(dir), link);
    if (relative == nullptr || relative[0] == '\0')
        return dir;
    std::string name = relative;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    const auto& dirs = scenario().driver_dirs;
    const auto configured = std::find_if(
        dirs.begin(), dirs.end(), [&](const kvxsim::DriverDirectory& d) { return d.name == name; });
    if (configured == dirs.end())
        return dir;
    auto* listing = new Listing;
    listing->dir = dir;
    // readdir64: the 32-bit readdir fails with EOVERFLOW on file systems
    // with 64-bit inode numbers or offsets.
    while (const dirent64* e = REAL(readdir64)(dir))
        listing->entries.push_back({e->d_ino, e->d_type, e->d_name});
    auto rank = [&](const std::string& entry) -> std::size_t {
        if (entry == ".")
            return 0;
        if (entry == "..")
            return 1;
        const auto& order = configured->entries;
        const auto it = std::find(order.begin(), order.end(), entry);
        return it == order.end() ? order.size() + 2
                                 : static_cast<std::size_t>(it - order.begin()) + 2;
    };
    std::stable_sort(listing->entries.begin(), listing->entries.end(),
                     [&](const Listing::Entry& a, const Listing::Entry& b) {
                         return rank(a.name) < rank(b.name);
                     });
    forget_listing(dir);
    for (Listing*& slot : listings) {
        if (slot == nullptr) {
            slot = listing;
            return dir;
        }
    }
    delete listing;  // too many open listings: fall back to the file system's order
    ::rewinddir(dir);
    return dir;
}

Listing* listing_of(DIR* dir) {
    for (Listing* l : listings) {
        if (l != nullptr && l->dir == dir)
            return l;
    }
    return nullptr;
}

template <typename Dirent>
Dirent* next_entry(Listing& l, Dirent& out) {
    if (l.next >= l.entries.size())
        return nullptr;
    const Listing::Entry& e = l.entries[l.next++];
    out = Dirent{};
    out.d_ino = static_cast<decltype(out.d_ino)>(e.ino);
    out.d_type = e.type;
    out.d_reclen = sizeof out;
    std::snprintf(out.d_name, sizeof out.d_name, "%s", e.name.c_str());
    return &out;
}

}  // namespace

namespace kvxsim {

// Decided at the first clock call or node open with KVXSIM_ROOT set, and
// again after kvxsim_reload(); a tool polling a chip asks millions of
// times. A scenario that cannot be read leaves the clocks real here; the
// first node open reports it.
VirtualClock* sandbox_clock() {
    if (clock_decided)
        return clock_state;
    if (sandbox_root() == nullptr)
        return nullptr;
    clock_decided = true;
    std::string error;
    const Scenario* s = load_scenario(error);
    if (s != nullptr && s->timing == Timing::Datasheet)
        clock_state = new VirtualClock(read_real_clock);
    return clock_state;
}

}  // namespace kvxsim

// --- interposed entries ------------------------------------------------

// These definitions replace libc's by name, reserved ones included; their
// parameter names are ours.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier)
extern "C" {

void kvxsim_reload(void) {
    release_parked();
    drop_state();
    drop_clock();
    std::fill(std::begin(node_fd), std::end(node_fd), false);
    open_nodes = 0;
    for (Listing*& l : listings) {
        delete l;
        l = nullptr;
    }
}

void kvxsim_flush_trace(void) {
    if (driver_state != nullptr)
        driver_state->flush_trace();
}

__attribute__((destructor)) static void kvxsim_finish() {
    // Complete what the chips still hold (a page load waiting for its
    // timer) so that the ROM file ends up as the chip would. The simulated
    // clock stays: whatever runs after us must not see time go back.
    drop_state();
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    PathBuffer b;
    const char* used = redirect(path, b);
    if (const int fd = reopen_parked(path, used, flags); fd >= 0)
        return fd;
    return after_open(REAL(open)(used, flags, mode), path, used, flags, false);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    PathBuffer b;
    const char* used = redirect(path, b);
    if (const int fd = reopen_parked(path, used, flags); fd >= 0)
        return fd;
    return after_open(REAL(open64)(used, flags, mode), path, used, flags, false);
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    PathBuffer b;
    const char* used = redirect(path, b);
    if (const int fd = reopen_parked(path, used, flags); fd >= 0)
        return fd;
    return after_open(REAL(openat)(dirfd, used, flags, mode), path, used, flags,
                      relative_at(dirfd, path));
}

int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    PathBuffer b;
    const char* used = redirect(path, b);
    if (const int fd = reopen_parked(path, used, flags); fd >= 0)
        return fd;
    return after_open(REAL(openat64)(dirfd, used, flags, mode), path, used, flags,
                      relative_at(dirfd, path));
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

FILE* fopen(const char* path, const char* mode) {
    PathBuffer b;
    return REAL(fopen)(redirect(path, b), mode);
}

FILE* fopen64(const char* path, const char* mode) {
    PathBuffer b;
    return REAL(fopen64)(redirect(path, b), mode);
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
    PathBuffer b;
    return REAL(freopen)(redirect(path, b), mode, stream);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
    PathBuffer b;
    return REAL(freopen64)(redirect(path, b), mode, stream);
}

DIR* opendir(const char* path) {
    PathBuffer b;
    return after_opendir(REAL(opendir)(redirect(path, b)));
}

DIR* fdopendir(int fd) {
    return after_opendir(REAL(fdopendir)(fd));
}

dirent* readdir(DIR* dir) {
    Listing* l = listing_of(dir);
    return l != nullptr ? next_entry(*l, l->out) : REAL(readdir)(dir);
}

dirent64* readdir64(DIR* dir) {
    Listing* l = listing_of(dir);
    return l != nullptr ? next_entry(*l, l->out64) : REAL(readdir64)(dir);
}

void rewinddir(DIR* dir) {
    if (Listing* l = listing_of(dir))
        l->next = 0;
    REAL(rewinddir)(dir);
}

int closedir(DIR* dir) {
    forget_listing(dir);
    return REAL(closedir)(dir);
}

int stat(const char* path, struct stat* buf) noexcept {
    PathBuffer b;
    return REAL(stat)(redirect(path, b), buf);
}

int stat64(const char* path, struct stat64* buf) noexcept {
    PathBuffer b;
    return REAL(stat64)(redirect(path, b), buf);
}

int lstat(const char* path, struct stat* buf) noexcept {
    PathBuffer b;
    return REAL(lstat)(redirect(path, b), buf);
}

int lstat64(const char* path, struct stat64* buf) noexcept {
    PathBuffer b;
    return REAL(lstat64)(redirect(path, b), buf);
}

int fstatat(int dirfd, const char* path, struct stat* buf, int flags) noexcept {
    PathBuffer b;
    return REAL(fstatat)(dirfd, redirect(path, b), buf, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) noexcept {
    PathBuffer b;
    return REAL(fstatat64)(dirfd, redirect(path, b), buf, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) noexcept {
    PathBuffer b;
    return REAL(statx)(dirfd, redirect(path, b), flags, mask, buf);
}

// Programs built against glibc before 2.33 call these instead of stat().
int __xstat(int version, const char* path, struct stat* buf);
int __xstat64(int version, const char* path, struct stat64* buf);
int __lxstat(int version, const char* path, struct stat* buf);
int __lxstat64(int version, const char* path, struct stat64* buf);
int __fxstatat(int version, int dirfd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int version, int dirfd, const char* path, struct stat64* buf, int flags);

int __xstat(int version, const char* path, struct stat* buf) {
    PathBuffer b;
    return REAL(__xstat)(version, redirect(path, b), buf);
}

int __xstat64(int version, const char* path, struct stat64* buf) {
    PathBuffer b;
    return REAL(__xstat64)(version, redirect(path, b), buf);
}

int __lxstat(int version, const char* path, struct stat* buf) {
    PathBuffer b;
    return REAL(__lxstat)(version, redirect(path, b), buf);
}

int __lxstat64(int version, const char* path, struct stat64* buf) {
    PathBuffer b;
    return REAL(__lxstat64)(version, redirect(path, b), buf);
}

int __fxstatat(int version, int dirfd, const char* path, struct stat* buf, int flags) {
    PathBuffer b;
    return REAL(__fxstatat)(version, dirfd, redirect(path, b), buf, flags);
}

int __fxstatat64(int version, int dirfd, const char* path, struct stat64* buf, int flags) {
    PathBuffer b;
    return REAL(__fxstatat64)(version, dirfd, redirect(path, b), buf, flags);
}

int access(const char* path, int how) noexcept {
    PathBuffer b;
    return REAL(access)(redirect(path, b), how);
}

int faccessat(int dirfd, const char* path, int how, int flags) noexcept {
    PathBuffer b;
    return REAL(faccessat)(dirfd, redirect(path, b), how, flags);
}

int euidaccess(const char* path, int how) noexcept {
    PathBuffer b;
    return REAL(euidaccess)(redirect(path, b), how);
}

int eaccess(const char* path, int how) noexcept {
    PathBuffer b;
    return REAL(eaccess)(redirect(path, b), how);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (is_node(fd))
        return driver().handle_write(buffer, size);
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
#define KVXSIM_RELEASING(ret, name, params, args) \
    ret name params noexcept {                    \
        release_parked();                         \
        return REAL(name) args;                   \
    }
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

/*
 * Prefixes the driver's fixed paths with the sandbox root and turns opened files back into names
 * below /proc/scsi/. The forward step is pure string work on the caller's buffer. The way back
 * either asks the kernel where a descriptor leads or, for a plainly written path, reads the answer
 * from its text. The root is looked up in the environment on each use, so a changed value takes
 * effect at the next call.
 */
#include "sim/preload/redirection.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvxsim {
namespace {

bool is_driver_path(const char* path) {
    if (std::strcmp(path, "/etc/kvxcfg") == 0)
        return true;
    // The character after the ten matched ones must end the component: /proc/scsi/x passes,
    // /proc/scsi2 does not.
    return std::strncmp(path, "/proc/scsi", 10) == 0 && (path[10] == '\0' || path[10] == '/');
}

// The canonical form of <root>/proc/scsi/, for recognising descriptors.
const char* canonical_scsi_dir() {
    static char source[PATH_MAX];
    static char canonical[PATH_MAX + 16];
    const char* root = sandbox_root();
    if (root == nullptr)
        return nullptr;
    // realpath() runs again only when the root's text changes; a failed attempt leaves the cache
    // as it was.
    if (std::strcmp(source, root) != 0 || canonical[0] == '\0') {
        char resolved[PATH_MAX];
        if (::realpath(root, resolved) == nullptr)
            return nullptr;
        std::snprintf(source, sizeof source, "%s", root);
        std::snprintf(canonical, sizeof canonical, "%s/proc/scsi/", resolved);
    }
    return canonical;
}

}  // namespace

const char* sandbox_root() {
    const char* root = std::getenv("KVXSIM_ROOT");
    return root != nullptr && root[0] != '\0' ? root : nullptr;
}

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
    // The path brings its own leading slash and, through the + 1, the terminator: /tmp/s and
    // /etc/kvxcfg give /tmp/s/etc/kvxcfg.
    std::memcpy(buffer.text + root_length, path, path_length + 1);
    return buffer.text;
}

const char* scsi_relative_path(int fd, char (&link)[PATH_MAX]) {
    const char* scsi = canonical_scsi_dir();
    if (scsi == nullptr)
        return nullptr;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // readlink() does not terminate its result, so one byte is kept back for that.
    const ssize_t n = ::readlink(proc, link, sizeof link - 1);
    if (n <= 0)
        return nullptr;
    link[n] = '\0';
    const std::size_t prefix = std::strlen(scsi);
    if (std::strncmp(link, scsi, prefix) != 0)
        return nullptr;
    return link + prefix;
}

const char* plain_scsi_relative_path(const char* path) {
    constexpr char PREFIX[] = "/proc/scsi/";
    if (std::strncmp(path, PREFIX, sizeof PREFIX - 1) != 0)
        return nullptr;
    const char* relative = path + sizeof PREFIX - 1;
    for (const char* part = relative;;) {
        const char* end = std::strchr(part, '/');
        const std::size_t length =
            end == nullptr ? std::strlen(part) : static_cast<std::size_t>(end - part);
        // A zero length means a doubled or trailing slash, or nothing after the prefix; names such
        // as "..x" pass.
        if (length == 0 || (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.'))))
            return nullptr;
        if (end == nullptr)
            return relative;
        part = end + 1;
    }
}

}  // namespace kvxsim

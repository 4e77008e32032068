// Inside libkvxsim.so: which paths lead into the sandbox, and where a
// descriptor leads inside it.
#pragma once

#include <climits>

namespace kvxsim {

// KVXSIM_ROOT, or null when it is unset or empty: then nothing is
// redirected and every call goes to libc untouched.
const char* sandbox_root();

// A buffer for the redirected path of one call.
struct PathBuffer {
    char text[PATH_MAX];
};

// The path to use for `path`: inside the sandbox for /etc/kvxcfg, /proc/scsi
// and everything below it, `path` itself otherwise.
const char* redirect(const char* path, PathBuffer& buffer);

// Whether redirect() sent `original` into the sandbox as `used`.
inline bool redirected(const char* original, const char* used) {
    return original != used;
}

// The path below <root>/proc/scsi/ of the open descriptor `fd`, in `link`;
// null when it leads elsewhere.
const char* scsi_relative_path(int fd, char (&link)[PATH_MAX]);

// The part below /proc/scsi/ of an absolute path that names its file
// directly (no "." or ".." component, no doubled slash), or null. The
// sandbox holds no symbolic links, so such a path is where the descriptor
// really leads, and the kernel need not be asked.
const char* plain_scsi_relative_path(const char* path);

}  // namespace kvxsim
